/*
 * Builds the combined server process. The user and game applications are registered, each with its
 * own boot flags, on a node from mynode::New. The node runs with the command line, and its result
 * goes to node::Exit.
 */
#include <vector>

#include "apps/game/config/config.h"
#include "apps/game/server/server.h"
#include "apps/user/config/config.h"
#include "apps/user/server/server.h"
#include "internal/mynode/mynode.h"
#include "lib/node/node.h"

namespace {

const std::vector<node::ApplicationDescInfo> kApps = {
    node::NewApplicationDescInfo("user", user::server::Init)
        .WithOptions({node::WithAppBootFlag(user::config::BootFlags())}),
    node::NewApplicationDescInfo("game", game::server::Init)
        .WithOptions({node::WithAppBootFlag(game::config::BootFlags())}),
};

}  // namespace

int main(int argc, char** argv) {
  auto n = mynode::New();
  n->WithApp(kApps);
  node::Exit(n->Run(argc, argv));
}
