#pragma once
// The user application's initialisation: its routes on the shared API engine.

#include "internal/errcode/errcode.h"
#include "lib/node/node.h"

namespace user::server {

errcode::Status Init(node::Application& app);

}  // namespace user::server
