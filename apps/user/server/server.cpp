#include "apps/user/server/server.h"

namespace user::server {

errcode::Status Init(node::Application&) { return {}; }

}  // namespace user::server
