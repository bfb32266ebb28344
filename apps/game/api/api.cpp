/*
 * Hands out the process-wide game service, or a built-in one that returns an empty project menu
 * while none is registered. The acquire load pairs with the release store in SetGameApi, so a
 * service fully built before it is published is seen complete by readers.
 */
#include "apps/game/api/api.h"

#include <atomic>

namespace game::api {

namespace {

class EmptyMenu : public IGameApi {
 public:
  errcode::Result<GetRoutesRsp> GetRoutes(const GetRoutesReq&) override { return GetRoutesRsp{}; }
};

EmptyMenu g_empty_menu;
std::atomic<IGameApi*> g_game_api{nullptr};

}  // namespace

IGameApi& GameApi() {
  IGameApi* api = g_game_api.load(std::memory_order_acquire);
  return api != nullptr ? *api : g_empty_menu;
}

void SetGameApi(IGameApi* api) { g_game_api.store(api, std::memory_order_release); }

}  // namespace game::api
