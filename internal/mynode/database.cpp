#include "apps/user/model/model.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/mynode/mynode.h"

namespace mynode {

errcode::Status InitDatabase() {
  // Migration order: the game tables, then the user tables.
  user::model::RegisterTableModels();
  const config::CommonBootFlags& f = config::BootFlags();
  auto handle = db::NewDB(f.DBType, f.DBAddr, f.DBName, f.DBUser, f.DBPass);
  if (!handle) return errcode::Unexpected(handle.error());
  return {};
}

}  // namespace mynode
