#include "internal/mynode/mynode.h"

#include <string>
#include <vector>

#include "apps/game/config/config.h"
#include "apps/user/config/config.h"
#include "internal/config/config.h"
#include "lib/flags/flags.h"
#include "lib/node/boot_flags.h"
#include "lib/reflect/json.h"
#include "lib/xlog/xlog.h"

namespace mynode {

int Main(int argc, char** argv) {
  auto& node_flags = node::GlobalBootFlags();
  auto st = flags::ParseWithStructPointers(
      {flags::Ref(node_flags), flags::Ref(config::BootFlags()), flags::Ref(user::config::BootFlags()),
       flags::Ref(game::config::BootFlags())},
      argc, argv);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  std::vector<std::string> args(argv, argv + argc);
  xlog::Noticef("os args:{}, parsed flags:{}", reflect::Sprint(args, true), reflect::Marshal(node_flags));
  if (node_flags.ServiceName.empty()) node_flags.ServiceName = "all_in_one";
  return 0;
}

}  // namespace mynode
