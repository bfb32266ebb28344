#pragma once
// The game application's initialisation: its SDK listener and its routes.

#include "internal/errcode/errcode.h"
#include "lib/node/node.h"

namespace game::server {

errcode::Status Init(node::Application& app);

}  // namespace game::server
