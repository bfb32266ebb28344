/*
 * Implements the user application's domain service: login with a password check, token reuse or
 * reissue, and generic resource calls over a two-entry catalogue of "user" and "character". Each
 * resource call first resolves the name through findResource, then forwards to that entry's
 * repository. Create and Edit pass the values through HashUserPass, so UserPass reaches the
 * repository only as a hash, or not at all. List drops the built-in administrator and its group.
 */
#include "apps/user/domain/service.h"

#include "lib/passlib/passlib.h"
#include "lib/tokenlib/tokenlib.h"

namespace user::domain {

namespace {

constexpr std::string_view kMaskedPass = "***";
constexpr std::string_view kUserPass = "UserPass";

// Both catalogue entries offer all four methods.
std::vector<std::string> AllMethods() { return {"get", "post", "put", "delete"}; }

// The built-in administrator and its group never appear in a list.
bool HiddenRow(const std::string& resource, const resource::CommonResource& row) {
  // Rows are matched by name against the built-in administrator and its group.
  if (resource == "user") return row.Po<model::User>().UserName == consts::kAdminUserName;
  if (resource == "character") return row.Po<model::Character>().Name == entity::kAdminCharacter;
  return false;
}

}  // namespace

errcode::Status HashUserPass(resource::CommonDtoValues& values, bool keep_masked) {
  auto it = values.find(kUserPass);
  // Without a UserPass key there is nothing to check or hash, e.g. an edit that leaves the
  // password alone.
  if (it == values.end()) return {};
  if (!it->is_string()) return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "UserPass must be a text"));
  std::string pass = it->get<std::string>();
  // On an edit, "***" means keep the stored hash: removing the key stops the repository from
  // writing the field.
  if (keep_masked && pass == kMaskedPass) {
    values.erase(std::string(kUserPass));
    return {};
  }
  // The check runs before hashing, so an unusable password is reported as invalid input rather
  // than as a server error.
  if (!passlib::Acceptable(pass)) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "UserPass longer than {} bytes or not plain text",
                                            passlib::kMaxPasswordBytes));
  }
  auto hash = passlib::Hash(pass, passlib::kDefaultCost);
  if (!hash) return errcode::Unexpected(errcode::New(errcode::kServerError, "hash UserPass error:{}", hash.error()));
  *it = std::move(*hash);
  return {};
}

// settings_ is declared before the repository members, so it is built first and the repositories
// receive its strings after the move. Reordering those members would hand them moved-from strings.
CommonResourceService::CommonResourceService(db::Session& db, Settings settings)
    : settings_(std::move(settings)),
      user_repo_(repo::NewUserRepo(db, settings_.admin_init_pass)),
      token_repo_(repo::NewTokenRepo(db, settings_.token_hmac_key)),
      history_repo_(repo::NewHistoryRepo(db)) {
  resource::RepoOptions opts;
  opts.side = resource::Side::kUser;
  // Both entries use the user-side repository options.
  catalogue_.push_back({"user", "用户管理", resource::NewCommonResourceRepo<model::User>(db, opts), AllMethods()});
  catalogue_.push_back(
      {"character", "角色管理", resource::NewCommonResourceRepo<model::Character>(db, opts), AllMethods()});
}

errcode::Status CommonResourceService::EnsureInitDB() { return user_repo_->CreateAdminUsers(); }

errcode::Result<entity::User> CommonResourceService::Login(const std::string& user_name, const std::string& password) {
  auto user = user_repo_->GetByUser(user_name);
  if (!user) return errcode::Unexpected(user.error());
  // An unknown name fails with the same code and empty text as a wrong password.
  if (!user->has_value()) return errcode::Unexpected(errcode::New(errcode::kUserOrPassInvalid, ""));
  if (!passlib::Verify((*user)->Po->UserPass, password)) {
    return errcode::Unexpected(errcode::New(errcode::kUserOrPassInvalid, ""));
  }
  // The disabled state is checked only after the password matches.
  if ((*user)->Disabled()) {
    return errcode::Unexpected(
        errcode::New(errcode::kNoPermission, "user {} is disabled", (*user)->GetUserId()));
  }
  return std::move(**user);
}

errcode::Result<model::Token> CommonResourceService::GetOrCreateToken(int64_t user_id) {
  auto stored = token_repo_->GetTokenByUserId(user_id);
  if (!stored) return errcode::Unexpected(stored.error());
  utils::Time now = utils::Now();
  // A token that expires exactly now is still reused. It must also verify for this user under the
  // current key, so a changed key leads to a new token.
  if (stored->has_value() && (*stored)->ExpireAt >= now &&
      tokenlib::ValidToken(settings_.token_hmac_key, (*stored)->Token, user_id, now)) {
    return std::move(**stored);
  }
  // CreateToken upserts, so the new token replaces any stored row.
  return token_repo_->CreateToken(user_id, kTokenLifetime);
}

errcode::Result<model::Token> CommonResourceService::GetToken(int64_t user_id) {
  auto stored = token_repo_->GetTokenByUserId(user_id);
  // Database errors pass through unchanged, unlike GetTokenRow, which reports every failure as
  // token-invalid.
  if (!stored) return errcode::Unexpected(stored.error());
  if (!stored->has_value()) {
    return errcode::Unexpected(errcode::New(errcode::kTokenInvalid, "user {} token not found", user_id));
  }
  return std::move(**stored);
}

errcode::Result<model::Token> CommonResourceService::GetTokenRow(int64_t user_id) {
  return token_repo_->GetByUserId(user_id);
}

errcode::Result<std::optional<entity::User>> CommonResourceService::GetUserById(int64_t user_id) {
  return user_repo_->GetById(user_id);
}

// Linear search over the catalogue. The returned pointer is into catalogue_, which is filled only
// in the constructor.
errcode::Result<resourceRepoInfo*> CommonResourceService::findResource(const std::string& resource) {
  for (auto& entry : catalogue_) {
    if (entry.Resource == resource) return &entry;
  }
  return errcode::Unexpected(errcode::New(errcode::kServerError, "not found Resource:{}", resource));
}

errcode::Result<dto::CommonDtoList> CommonResourceService::List(const std::string& resource,
                                                                const dto::CommonListReq& req) {
  auto entry = findResource(resource);
  if (!entry) return errcode::Unexpected(entry.error());
  auto listed = (*entry)->Repo->List(nullptr, req);
  if (!listed) return errcode::Unexpected(listed.error());
  dto::CommonDtoList out;
  out.FieldsDesc = std::move(listed->fields_desc);
  out.TotalCount = listed->total_count;
  for (const auto& row : listed->rows) {
    if (HiddenRow(resource, row)) continue;
    // Each visible row is stored as its serialised JSON text.
    out.Rows.push_back(reflect::RawJson{reflect::Dump(row.ToCommonDto())});
  }
  return out;
}

errcode::Result<resource::CommonDtoValues> CommonResourceService::Create(const std::string& resource,
                                                                         resource::CommonDtoValues values) {
  auto entry = findResource(resource);
  if (!entry) return errcode::Unexpected(entry.error());
  if (!values.is_object()) return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "dto must be an object"));
  // keep_masked is false here, so a UserPass of "***" is hashed as a literal password.
  if (auto st = HashUserPass(values, false); !st) return errcode::Unexpected(st.error());
  auto created = (*entry)->Repo->Create(nullptr, resource, values);
  if (!created) return errcode::Unexpected(created.error());
  return created->ToCommonDto();
}

errcode::Status CommonResourceService::Edit(const std::string& resource, resource::CommonDtoValues values) {
  auto entry = findResource(resource);
  if (!entry) return errcode::Unexpected(entry.error());
  if (!values.is_object()) return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "dto must be an object"));
  // keep_masked is true, so "***" removes UserPass and the stored hash stays.
  if (auto st = HashUserPass(values, true); !st) return st;
  return (*entry)->Repo->Edit(nullptr, values);
}

errcode::Status CommonResourceService::Delete(const std::string& resource, int64_t id) {
  auto entry = findResource(resource);
  if (!entry) return errcode::Unexpected(entry.error());
  auto deleted = (*entry)->Repo->Delete(nullptr, id);
  // Only failure matters here; the repository's result value is discarded.
  if (!deleted) return errcode::Unexpected(deleted.error());
  return {};
}

errcode::Result<GetByIdResult> CommonResourceService::GetById(const std::string& resource, int64_t id) {
  auto entry = findResource(resource);
  if (!entry) return errcode::Unexpected(entry.error());
  auto got = (*entry)->Repo->GetById(nullptr, id);
  if (!got) return errcode::Unexpected(got.error());
  GetByIdResult out;
  out.fields_desc = std::move(got->fields_desc);
  out.found = got->found;
  // row is filled only when the record exists; callers tell the cases apart through found.
  if (got->found) out.row = got->resource.ToCommonDto();
  return out;
}

}  // namespace user::domain
