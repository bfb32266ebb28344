/*
 * Reads operators together with their permission group, and seeds the built-in administrator. An
 * operator is returned only when its group name is non-empty and that group exists. GetById
 * fetches both rows with one LEFT JOIN and maps the columns back by position. GetByUser reads the
 * user row, then the group through withCharacter. CreateAdminUsers ignores duplicate inserts and
 * leaves an existing administrator untouched, so it can run at every start.
 */
#include "apps/user/domain/repo/repo.h"
#include "lib/passlib/passlib.h"

namespace user::repo {

namespace {

class userRepoImpl : public IUserRepo {
 public:
  userRepoImpl(db::Session& db, std::string admin_init_pass) : db_(db), admin_init_pass_(std::move(admin_init_pass)) {}

  errcode::Status CreateAdminUsers() override {
    model::Character character;
    character.Name = std::string(entity::kAdminCharacter);
    // A duplicate here means the group already exists, which is not an error.
    if (auto st = db_.Insert(db::MetaOf<model::Character>(), &character); !st && !db::IsDuplicate(st.error())) {
      return errcode::Unexpected(errcode::New(errcode::kDBError, "create admin character fail:{}", st.error()));
    }
    // An existing administrator keeps its password, so skip the costly hash at every restart.
    auto existing = db_.Count(db::MetaOf<model::User>(), "`user_name` = ?", {std::string(consts::kAdminUserName)});
    // A failed count is not returned. It falls through to the insert below, where a duplicate is
    // again ignored.
    if (existing && *existing > 0) return {};
    // The configured initial password is hashed only when the administrator row is about to be
    // created.
    auto hash = passlib::Hash(admin_init_pass_, passlib::kDefaultCost);
    if (!hash) {
      return errcode::Unexpected(
          errcode::New(errcode::kServerError, "admin_init_pass cannot be hashed:{}", hash.error()));
    }
    model::User admin;
    admin.UserName = std::string(consts::kAdminUserName);
    admin.NickName = std::string(consts::kAdminUserName);
    admin.CharacterName = std::string(entity::kAdminCharacter);
    admin.Status = model::kStatusActive;
    admin.UserPass = std::move(*hash);
    // A duplicate, for example from another process seeding at the same time, counts as success.
    if (auto st = db_.Insert(db::MetaOf<model::User>(), &admin); !st && !db::IsDuplicate(st.error())) {
      return errcode::Unexpected(errcode::New(errcode::kDBError, "create admin user fail:{}", st.error()));
    }
    return {};
  }

  // One statement for both rows: every checked request comes here.
  errcode::Result<std::optional<entity::User>> GetById(int64_t id) override {
    const auto& um = db::MetaOf<model::User>();
    const auto& cm = db::MetaOf<model::Character>();
    auto r = db_.Query(byIdSql(), {id});
    if (!r) return errcode::Unexpected(errcode::New(errcode::kDBError, "get user by id:{} error:{}", id, r.error()));
    // No row means no user with that id.
    if (r->rows.empty()) return std::nullopt;
    const auto& row = r->rows[0];
    auto po = std::make_shared<model::User>();
    auto character = std::make_shared<model::Character>();
    size_t i = 0;
    // The metadata columns are walked in the same order byIdSql lists them, so i passes the user
    // columns first and then reaches the group's.
    for (const auto& col : um.columns) {
      if (auto st = col.Set(po.get(), row[i++]); !st) {
        return errcode::Unexpected(errcode::New(errcode::kDBError, "get user by id:{} error:{}", id, st.error()));
      }
    }
    // row[i] is the group's id column. It is NULL when the join matched no group, and an empty
    // group name is treated as no group too.
    if (row[i].IsNull() || po->CharacterName.empty()) return std::nullopt;
    for (const auto& col : cm.columns) {
      if (auto st = col.Set(character.get(), row[i++]); !st) {
        return errcode::Unexpected(errcode::New(errcode::kDBError, "get user by id:{} error:{}", id, st.error()));
      }
    }
    return entity::User(std::move(po), std::move(character));
  }

  errcode::Result<std::optional<entity::User>> GetByUser(const std::string& user_name) override {
    auto po = std::make_shared<model::User>();
    auto found = db_.First(db::MetaOf<model::User>(), po.get(), "`user_name` = ?", {user_name});
    if (!found) return errcode::Unexpected(errcode::New(errcode::kDBError, "{}", found.error()));
    if (!*found) return std::nullopt;
    return withCharacter(std::move(po));
  }

 private:
  errcode::Result<std::optional<entity::User>> withCharacter(std::shared_ptr<model::User> po) {
    // An empty group name gives nullopt without a query.
    if (po->CharacterName.empty()) return std::nullopt;
    auto character = std::make_shared<model::Character>();
    auto found = db_.First(db::MetaOf<model::Character>(), character.get(), "`name` = ?", {po->CharacterName});
    if (!found) return errcode::Unexpected(errcode::New(errcode::kDBError, "{}", found.error()));
    if (!*found) return std::nullopt;
    return entity::User(std::move(po), std::move(character));
  }

  // The user row's columns, then the group's (NULL when the group does not exist); the
  // group's id column comes first among them.
  static const std::string& byIdSql() {
    // Built once on first use; the static initialisation is thread-safe under C++11 and later.
    static const std::string sql = [] {
      const auto& um = db::MetaOf<model::User>();
      const auto& cm = db::MetaOf<model::Character>();
      std::string cols;
      // The first column gets the prefix "u." and each later one ", u.", so the list has no
      // leading comma.
      for (const auto& c : um.columns) cols += (cols.empty() ? "u." : ", u.") + db::Quote(c.name);
      for (const auto& c : cm.columns) cols += ", c." + db::Quote(c.name);
      return "SELECT " + cols + " FROM " + db::Quote(um.table) + " u LEFT JOIN " + db::Quote(cm.table) +
             " c ON c.`name` = u.`character_name` WHERE u.`id` = ? LIMIT 1";
    }();
    return sql;
  }

  db::Session& db_;
  std::string admin_init_pass_;
};

}  // namespace

std::unique_ptr<IUserRepo> NewUserRepo(db::Session& db, std::string admin_init_pass) {
  return std::make_unique<userRepoImpl>(db, std::move(admin_init_pass));
}

}  // namespace user::repo
