#pragma once
// The process-wide event broker and the topics the applications exchange.

#include "lib/eventmgr/eventmgr.h"

namespace event {

inline constexpr const char* kEventUserGameExecute = "user.game.execute";
inline constexpr const char* kEventResourceCreateDelay = "resource.create.delay";

eventmgr::Mgr& Broker();

}  // namespace event
