/*
 * Registers the game SDK listener on the configured port, for example ":8180" for a port of
 * "8180".
 */
#include "apps/game/server/server.h"

#include "apps/game/config/config.h"
#include "internal/context/context.h"

namespace game::server {

errcode::Status Init(node::Application& app) {
  app.WithServer("内部游戏调用的sdk服务", ":" + config::BootFlags().ApiSDKPort, context::NewWebContext);
  return {};
}

}  // namespace game::server
