#pragma once
// Names and values both applications rely on.

#include <chrono>
#include <string_view>

namespace consts {

// The permission group (and the built-in operator) that holds every right.
inline constexpr std::string_view kAdminCharacter = "admin";
inline constexpr std::string_view kAdminUserName = "admin";

// How long a login token stays valid.
inline constexpr std::chrono::seconds kTokenLifetime{15 * 24 * 3600};

// Request-store key under which the game's token check keeps the operator's Auth answer.
inline constexpr std::string_view kCtxUserInfo = "userInfo";

}  // namespace consts
