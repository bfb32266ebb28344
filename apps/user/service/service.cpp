/*
 * Implements the user application's use cases on top of the domain service. Login checks the
 * credentials, gets the operator's token and attaches the game projects the operator may see. The
 * session check verifies a token by signature, against the stored token row and against the
 * operator's presence and status. Profile answers come either from a fresh read or from a session
 * already checked in the same request. The service also translates list and history queries and
 * turns game execution events into history rows; the event handler logs its failures instead of
 * returning them.
 */
#include "apps/user/service/service.h"

#include <map>
#include <optional>

#include "apps/user/domain/history_detail.h"
#include "internal/event/payload.h"
#include "lib/reflect/json.h"
#include "lib/tokenlib/tokenlib.h"
#include "lib/xlog/xlog.h"

namespace user::service {

UserService::UserService(db::Session& db, domain::Settings settings) : domain_(db, std::move(settings)) {}

errcode::Result<std::vector<game::api::ProjectInitInfo>> UserService::projectsOf(const entity::User& user) {
  game::api::GetRoutesReq req;
  // Admin status for the route query is decided by group name alone, not by the permission list.
  req.IsAdmin = user.Po->CharacterName == entity::kAdminCharacter;
  req.Permissions = user.GetPermissions();
  auto rsp = game::api::GameApi().GetRoutes(req);
  if (!rsp) return errcode::Unexpected(rsp.error());
  return std::move(rsp->Projects);
}

model::LoginRsp UserService::loginRsp(const entity::User& user, const model::Token& token,
                                      std::vector<game::api::ProjectInitInfo> projects) {
  model::LoginRsp rsp;
  rsp.UserInfo = user.ToDtoInfo();
  rsp.TokenInfo.Token = token.Token;
  // Expiry goes out as whole Unix seconds.
  rsp.TokenInfo.ExpireAt = utils::UnixSeconds(token.ExpireAt);
  rsp.Projects = std::move(projects);
  return rsp;
}

errcode::Result<model::LoginRsp> UserService::Login(const std::string& user_name, const std::string& password) {
  // The steps run in order and stop at the first failure: credentials, then token, then projects.
  auto user = domain_.Login(user_name, password);
  if (!user) return errcode::Unexpected(user.error());
  auto token = domain_.GetOrCreateToken(user->GetUserId());
  if (!token) return errcode::Unexpected(token.error());
  auto projects = projectsOf(*user);
  if (!projects) return errcode::Unexpected(projects.error());
  return loginRsp(*user, *token, std::move(*projects));
}

errcode::Result<UserService::Profile> UserService::profile(int64_t user_id) {
  auto user = domain_.GetUserById(user_id);
  if (!user) return errcode::Unexpected(user.error());
  // A missing operator yields kNotLogin rather than an empty profile.
  if (!user->has_value()) {
    return errcode::Unexpected(errcode::New(errcode::kNotLogin, "not found user by id:{}", user_id));
  }
  auto token = domain_.GetToken(user_id);
  if (!token) return errcode::Unexpected(token.error());
  auto projects = projectsOf(**user);
  if (!projects) return errcode::Unexpected(projects.error());
  return Profile{std::move(**user), std::move(*token), std::move(*projects)};
}

errcode::Result<model::LoginRsp> UserService::GetUserInfo(int64_t user_id) {
  auto p = profile(user_id);
  if (!p) return errcode::Unexpected(p.error());
  return loginRsp(p->user, p->token, std::move(p->projects));
}

errcode::Result<UserService::Session> UserService::CheckSession(const std::string& token, int64_t user_id) {
  // The checks run in this order: the token's signature for this operator, then equality with the
  // stored row, then the operator's presence and status. A token that is valid by signature but is
  // no longer the stored one is refused.
  if (auto st = tokenlib::ValidToken(domain_.TokenKey(), token, user_id); !st) {
    xlog::Warnf("check token of user {} error:{}", user_id, st.error());
    return errcode::Unexpected(st.error());
  }
  auto stored = domain_.GetTokenRow(user_id);
  if (!stored) return errcode::Unexpected(stored.error());
  if (stored->Token != token) {
    xlog::Infof("user {} token differs from the stored one", user_id);
    return errcode::Unexpected(errcode::New(errcode::kTokenInvalid, "user {} token is not the current one", user_id));
  }
  auto user = domain_.GetUserById(user_id);
  if (!user) return errcode::Unexpected(user.error());
  // A deleted or disabled operator fails even with the current token.
  if (!user->has_value() || (*user)->Disabled()) {
    return errcode::Unexpected(errcode::New(errcode::kTokenInvalid, "user {} not found or disabled", user_id));
  }
  // The rows read here are returned, so callers need not read them again.
  return Session{std::move(**user), std::move(*stored)};
}

errcode::Status UserService::CheckToken(const std::string& token, int64_t user_id) {
  // Runs the same checks and keeps only their outcome.
  auto s = CheckSession(token, user_id);
  if (!s) return errcode::Unexpected(s.error());
  return {};
}

errcode::Result<model::LoginRsp> UserService::GetUserInfo(const Session& session) {
  auto projects = projectsOf(session.user);
  if (!projects) return errcode::Unexpected(projects.error());
  return loginRsp(session.user, session.token, std::move(*projects));
}

errcode::Result<api::AuthRsp> UserService::Auth(context::WebContext*, const api::AuthReq& req) {
  auto s = CheckSession(req.Token, req.UserId);
  if (!s) return errcode::Unexpected(s.error());
  // The profile step reads nothing new: the check has just read the operator and its token.
  auto projects = projectsOf(s->user);
  if (!projects) return errcode::Unexpected(projects.error());
  api::AuthRsp rsp;
  rsp.User.UserId = s->user.GetUserId();
  rsp.User.UserName = s->user.Po->NickName;
  rsp.User.NickName = s->user.Po->NickName;
  rsp.User.Character = s->user.Po->CharacterName;
  rsp.User.Permissions = s->user.GetPermissions();
  rsp.Token.Token = s->token.Token;
  rsp.Token.ExpireAt = utils::UnixSeconds(s->token.ExpireAt);
  return rsp;
}

errcode::Result<dto::CommonDtoList> UserService::CommonList(const std::string& resource, dto::CommonListReq req) {
  // An empty where_conditions leaves ParsedWhereConditions at its default.
  if (!req.WhereConditions.empty()) {
    auto parsed = reflect::Unmarshal<dto::ListWhereConditionInfo>(req.WhereConditions);
    if (!parsed) {
      return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "unmarshal list condition:{} error:{}",
                                              req.WhereConditions, parsed.error()));
    }
    req.ParsedWhereConditions = std::move(*parsed);
  }
  return domain_.List(resource, req);
}

errcode::Result<model::ListUserOpHistoryRsp> UserService::ListUserExecHistory(const model::ListUserOpHistoryReq& req) {
  repo::IHistoryRepo::Filter f;
  f.page_no = req.PageNo;
  f.page_len = req.PageLen;
  f.user_id = req.UserId;
  f.op_resource_type = req.OpResourceType;
  f.op_resource_group = req.OpResourceGroup;
  f.op_resource_key = req.OpResourceKey;
  f.method = req.Method;
  auto page = domain_.History().List(f);
  if (!page) return errcode::Unexpected(page.error());

  // One lookup per distinct operator id; a failed or empty lookup keeps the stored name.
  std::map<int64_t, std::optional<std::string>> names;
  model::ListUserOpHistoryRsp rsp;
  rsp.TotalCount = page->total_count;
  rsp.List.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    // The names map caches one lookup per distinct id. For example, 50 rows by operators 3 and 7
    // cost two lookups. If operator 7 is gone, it is cached as nullopt, and its rows keep their
    // stored name without further reads.
    auto it = names.find(row.UserId);
    if (it == names.end()) {
      std::optional<std::string> name;
      auto user = domain_.GetUserById(row.UserId);
      // A lookup error is treated like a missing operator.
      if (user && user->has_value()) name = (*user)->Po->UserName;
      it = names.emplace(row.UserId, std::move(name)).first;
    }
    model::UserOpHistoryInfo info;
    info.UserId = row.UserId;
    info.UserName = it->second.value_or(row.UserName);
    info.OpResourceType = row.OpResourceType;
    info.OpResourceGroup = row.OpResourceGroup;
    info.OpResourceKey = row.OpResourceKey;
    info.Method = row.Method;
    // CreatedAt is rendered in local time with the dash layout.
    info.CreatedAt = utils::FormatLocal(row.CreatedAt, utils::kLayoutDash);
    info.DetailInfo = row.DetailInfo;
    rsp.List.push_back(std::move(info));
  }
  return rsp;
}

void UserService::HandleUserGameExecute(const std::string& payload) {
  // A malformed payload is logged and dropped; no row is stored.
  auto msg = reflect::Unmarshal<event::EventPayload_UserGameExecute>(payload);
  if (!msg) {
    xlog::Errorf("unmarshal msg({}) err:{}", payload, msg.error());
    return;
  }
  // A failed or empty lookup is only logged. The row is still stored, with the numeric id as the
  // name; for example, UserId 42 gives "42".
  auto user = domain_.GetUserById(msg->UserId);
  if (!user) {
    xlog::Errorf("find user {:+} info error:{}", *msg, user.error());
  } else if (!user->has_value()) {
    xlog::Errorf("not found user info:{:+}", *msg);
  }
  model::History row;
  row.UserId = msg->UserId;
  row.UserName = user && user->has_value() ? (*user)->Po->UserName : std::to_string(msg->UserId);
  row.OpResourceType = msg->OpResourceType;
  row.OpResourceGroup = msg->OpResourceGroup;
  row.OpResourceKey = msg->OpResourceKey;
  row.Method = msg->Method;
  // The detail text is built from the whole event by the domain helper.
  row.DetailInfo = domain::BuildDetailInfo(*msg);
  // A storage failure is only logged; nothing here retries the event.
  if (auto st = domain_.History().Create(row); !st) {
    xlog::Errorf("create user execute({}) err:{}", payload, st.error());
  }
}

}  // namespace user::service
