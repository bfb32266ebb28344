/*
 * Holds the process-wide user service pointer, which stays null until it is set; acquire and
 * release make a published service visible complete.
 */
#include "apps/user/api/api.h"

#include <atomic>

namespace user::api {

namespace {
std::atomic<IUserApi*> g_user_api{nullptr};
}  // namespace

IUserApi* UserApi() { return g_user_api.load(std::memory_order_acquire); }
void SetUserApi(IUserApi* api) { g_user_api.store(api, std::memory_order_release); }

}  // namespace user::api
