#pragma once
// What the user application's routes call; also the process-wide IUserApi.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/user/api/api.h"
#include "apps/user/domain/service.h"
#include "apps/user/model/wire.h"
#include "internal/db/db.h"
#include "internal/model/dto/dto.h"

namespace user::service {

class UserService : public api::IUserApi {
 public:
  UserService(db::Session& db, domain::Settings settings);

  errcode::Status EnsureInitDB() { return domain_.EnsureInitDB(); }

  errcode::Result<model::LoginRsp> Login(const std::string& user_name, const std::string& password);
  // The profile of the operator with its stored token (no new token is issued).
  errcode::Result<model::LoginRsp> GetUserInfo(int64_t user_id);
  // An operator whose token passed the check, with the rows read for it.
  struct Session {
    entity::User user;
    model::Token token;
  };
  // Token valid for this operator, equal to its stored token, operator present and active;
  // failures carry code 5 (or a database error).
  errcode::Result<Session> CheckSession(const std::string& token, int64_t user_id);
  errcode::Status CheckToken(const std::string& token, int64_t user_id);
  // The profile answer of a session checked within the same request (no second read).
  errcode::Result<model::LoginRsp> GetUserInfo(const Session& session);
  errcode::Result<api::AuthRsp> Auth(context::WebContext* ctx, const api::AuthReq& req) override;

  // Parses the request's where_conditions (code 9 when they are not JSON of the expected form).
  errcode::Result<dto::CommonDtoList> CommonList(const std::string& resource, dto::CommonListReq req);

  errcode::Result<model::ListUserOpHistoryRsp> ListUserExecHistory(const model::ListUserOpHistoryReq& req);
  // Stores one "user.game.execute" event (its JSON text) as a history row; failures are logged.
  void HandleUserGameExecute(const std::string& payload);

  domain::CommonResourceService& Domain() { return domain_; }

 private:
  struct Profile {
    entity::User user;
    model::Token token;
    std::vector<game::api::ProjectInitInfo> projects;
  };
  errcode::Result<Profile> profile(int64_t user_id);
  errcode::Result<std::vector<game::api::ProjectInitInfo>> projectsOf(const entity::User& user);
  static model::LoginRsp loginRsp(const entity::User& user, const model::Token& token,
                                  std::vector<game::api::ProjectInitInfo> projects);

  domain::CommonResourceService domain_;
};

}  // namespace user::service
