#pragma once
// The user application's domain service: operators, login tokens and the user-side
// resource catalogue ("user", "character").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/user/domain/entity/user.h"
#include "apps/user/domain/repo/repo.h"
#include "apps/user/model/model.h"
#include "internal/consts/consts.h"
#include "internal/db/db.h"
#include "internal/errcode/errcode.h"
#include "internal/model/dto/dto.h"
#include "internal/resource/repo.h"

namespace user::domain {

inline constexpr std::chrono::seconds kTokenLifetime = consts::kTokenLifetime;

struct Settings {
  std::string admin_init_pass;
  std::string token_hmac_key;
};

// One entry of the user-side catalogue.
struct resourceRepoInfo {
  std::string Resource;
  std::string Desc;
  std::unique_ptr<resource::ICommonResourceRepo> Repo;
  std::vector<std::string> ShowMethods;
};

struct GetByIdResult {
  std::vector<dto::CommonDtoFieldDesc> fields_desc;
  resource::CommonDtoValues row;
  bool found = false;
};

class CommonResourceService {
 public:
  CommonResourceService(db::Session& db, Settings settings);

  // Guarantees the built-in administrator.
  errcode::Status EnsureInitDB();

  // ---- login and tokens
  // The operator with that name and password: code 7 for an unknown name, an operator
  // without group or a wrong password (one bcrypt comparison), code 8 when disabled.
  errcode::Result<entity::User> Login(const std::string& user_name, const std::string& password);
  // The stored token while it is unexpired and verifies under the current key, else a new one.
  errcode::Result<model::Token> GetOrCreateToken(int64_t user_id);
  // The stored token; code 5 without one.
  errcode::Result<model::Token> GetToken(int64_t user_id);
  // The stored token row for the token check (code 5 without one).
  errcode::Result<model::Token> GetTokenRow(int64_t user_id);
  errcode::Result<std::optional<entity::User>> GetUserById(int64_t user_id);
  const std::string& TokenKey() const { return settings_.token_hmac_key; }

  // ---- resources; an unknown resource name fails with code 1 "not found Resource:%v"
  errcode::Result<dto::CommonDtoList> List(const std::string& resource, const dto::CommonListReq& req);
  // `values` must be an object; a UserPass is stored as its bcrypt text.
  errcode::Result<resource::CommonDtoValues> Create(const std::string& resource, resource::CommonDtoValues values);
  // Writes the fields present; a UserPass of "***" keeps the stored hash.
  errcode::Status Edit(const std::string& resource, resource::CommonDtoValues values);
  errcode::Status Delete(const std::string& resource, int64_t id);
  errcode::Result<GetByIdResult> GetById(const std::string& resource, int64_t id);

  const std::vector<resourceRepoInfo>& Catalogue() const { return catalogue_; }

  // ---- history
  repo::IHistoryRepo& History() { return *history_repo_; }

 private:
  errcode::Result<resourceRepoInfo*> findResource(const std::string& resource);

  Settings settings_;
  std::unique_ptr<repo::IUserRepo> user_repo_;
  std::unique_ptr<repo::ITokenRepo> token_repo_;
  std::unique_ptr<repo::IHistoryRepo> history_repo_;
  std::vector<resourceRepoInfo> catalogue_;
};

// Checks a UserPass value of a create (`keep_masked` false) or an edit (true) request and
// replaces it by its bcrypt text; on an edit "***" removes the key. Code 9 for a value that
// is not text or a password bcrypt cannot take.
errcode::Status HashUserPass(resource::CommonDtoValues& values, bool keep_masked);

}  // namespace user::domain
