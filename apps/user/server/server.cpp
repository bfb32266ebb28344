/*
 * Wires the user application into the shared web engine. Init builds the service, ensures the
 * initial database state, publishes the service as IUserApi, then installs the token filter and
 * the routes. The filter checks the identity headers and keeps the checked session in the
 * request's store under kSessionKey. The admin check and the profile handler reuse that session
 * when it matches the header id and otherwise read the operator again. Handlers turn wire records
 * into service calls and copy the results back; the generic resource routes take the resource name
 * from the path.
 */
#include "apps/user/server/server.h"

#include <any>
#include <memory>
#include <string>

#include "apps/user/config/config.h"
#include "internal/db/db.h"
#include "internal/event/event.h"
#include "internal/global/api_engine.h"
#include "lib/xlog/xlog.h"

namespace user::server {

namespace {

// The header's operator id; the filter has read the headers already.
errcode::Result<int64_t> HeaderUserId(context::WebContext& ctx) {
  // Headers are extracted once per request; when the filter skipped this path, they are read here
  // instead.
  if (!ctx.Header) {
    if (auto st = ctx.ExtractHeader(); !st) {
      return errcode::Unexpected(errcode::New(errcode::kHeaderParamsInvalid, "header invalid"));
    }
  }
  return ctx.Header->UserId;
}

// The operator checked by the filter of this request, kept in the request's store.
constexpr std::string_view kSessionKey = "user.session";
using SessionPtr = std::shared_ptr<const service::UserService::Session>;

// Gives the stored session only when it belongs to user_id. A missing key, a value of another type
// or another operator's session gives nullptr, and callers then read from the database.
const service::UserService::Session* CheckedSession(context::WebContext& ctx, int64_t user_id) {
  const std::any* v = ctx.RawCtx().Get(kSessionKey);
  if (v == nullptr) return nullptr;
  const auto* p = std::any_cast<SessionPtr>(v);
  return p != nullptr && *p && (*p)->user.GetUserId() == user_id ? p->get() : nullptr;
}

std::string ResourceParam(context::WebContext& ctx) { return std::string(ctx.RawCtx().Param("resource")); }

errcode::Result<resource::CommonDtoValues> DtoObject(const reflect::RawJson& raw) {
  // An absent or empty dto fails before parsing; a parsed value such as [1] or a bare string is
  // also refused with kParamsInvalid, because only objects are accepted.
  if (raw.text.empty()) return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "dto is required"));
  auto parsed = reflect::Parse(raw.text);
  if (!parsed || !parsed->is_object()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "dto must be a JSON object"));
  }
  return std::move(*parsed);
}

}  // namespace

errcode::Status Init(node::Application&) {
  db::DB* database = db::Global();
  // The process ends here, so the steps below never run with a null database.
  if (database == nullptr) node::Exit(errcode::Unexpected(errcode::Errorf("user application: database is not open")));
  const auto& flags = config::BootFlags();
  // Service and server live until the process ends, like the IUserApi they back.
  auto* svc = new service::UserService(*database, domain::Settings{flags.AdminInitPass, flags.TokenHmacKey});
  // The initial database state must be in place before the routes can serve any request.
  if (auto st = svc->EnsureInitDB(); !st) node::Exit(st);
  api::SetUserApi(svc);
  auto* server = new Server(*svc);
  auto engine = global::LockApiEngine();
  // Without an engine the process also exits, so Route always gets a valid engine.
  if (engine.get() == nullptr) node::Exit(errcode::Unexpected(errcode::Errorf("user application: no API engine")));
  server->Route(*engine);
  return {};
}

Server::Server(service::UserService& svc, eventmgr::Mgr& broker) : svc_(svc) {
  broker.Subscribe("user", event::kEventUserGameExecute,
                            [this](const eventmgr::Msg& msg) { svc_.HandleUserGameExecute(msg.Payload); });
}

void Server::Route(web::Engine& engine) {
  // The filter is added before any group, so every route registered below comes after it.
  engine.Use([this](context::WebContext& ctx) { CheckToken(ctx); });
  auto admin_only = [this](context::WebContext& ctx) { RequireAdmin(ctx); };

  auto api = engine.Group("/api", "");
  auto user = api.Group("/user", "用户操作组");
  user.Post("/login", "登录", 2, web::Bind(this, &Server::Login));
  user.Get("/info", "获取用户信息，里面包含用户权限信息，用于前端生成动态菜单", 1, web::Bind(this, &Server::GetUserInfo));
  // History needs an administrator on top of the token filter.
  user.Get("/history", "获取用户执行历史记录，按各种条件检索", 1, admin_only, web::Bind(this, &Server::GetUserExecHistory));

  // Passing admin_only to the group puts all four resource methods behind the admin check; the
  // resource name comes from the :resource path segment.
  auto res = api.Group("/resource/:resource", "用户管理", admin_only);
  res.Get("", "查看列表", 1, web::Bind(this, &Server::CommonList));
  res.Post("", "新增", 1, web::Bind(this, &Server::CommonPost));
  res.Put("", "编辑", 1, web::Bind(this, &Server::CommonPut));
  res.Delete("", "删除", 1, web::Bind(this, &Server::CommonDelete));
}

void Server::CheckToken(context::WebContext& ctx) {
  web::Context& raw = ctx.RawCtx();
  const std::string& path = raw.Path();
  // Any path containing /login, anywhere in it, is skipped. So is any path of four or more
  // characters that does not start with /api. For example, /static/app.js passes unchecked, while
  // / (length 1) and /api/user/info are checked.
  if (path.find("/login") != std::string::npos) return;
  if (path.size() >= 4 && !path.starts_with("/api")) return;
  if (auto st = ctx.ExtractHeader(); !st) {
    ctx.Fail(errcode::New(errcode::kHeaderParamsInvalid, "header invalid"));
    // Abort keeps the request from reaching its route after the failure answer.
    raw.Abort();
    return;
  }
  auto session = svc_.CheckSession(ctx.Header->Token, ctx.Header->UserId);
  if (!session) {
    ctx.Fail(session.error());
    raw.Abort();
    return;
  }
  // The session is stored as a shared_ptr to const inside std::any, the exact type CheckedSession
  // casts back to; storing any other type would make every lookup miss.
  raw.Set(std::string(kSessionKey), SessionPtr(std::make_shared<const service::UserService::Session>(std::move(*session))));
}

void Server::RequireAdmin(context::WebContext& ctx) {
  // Every refusal both answers and aborts, so the guarded route does not run.
  auto fail = [&ctx](const errcode::Error& err) {
    ctx.Fail(err);
    ctx.RawCtx().Abort();
  };
  auto id = HeaderUserId(ctx);
  if (!id) return fail(id.error());
  // A session stored by the filter for the same id saves a database read; without one, the
  // operator is read by the header id.
  if (const auto* session = CheckedSession(ctx, *id)) {
    if (!session->user.IsAdmin()) return fail(errcode::New(errcode::kNoPermission, "user {} is not an administrator", *id));
    return;
  }
  auto user = svc_.Domain().GetUserById(*id);
  if (!user) return fail(user.error());
  // A missing operator is refused the same way as a non-admin one, with kNoPermission.
  if (!user->has_value() || !(*user)->IsAdmin()) {
    return fail(errcode::New(errcode::kNoPermission, "user {} is not an administrator", *id));
  }
}

errcode::Status Server::Login(context::WebContext&, model::LoginReq& req, model::LoginRsp& rsp) {
  auto r = svc_.Login(req.User, req.Password);
  if (!r) return errcode::Unexpected(r.error());
  rsp = std::move(*r);
  return {};
}

void Server::GetUserInfo(context::WebContext& ctx) {
  auto id = HeaderUserId(ctx);
  if (!id) return ctx.HandleError(ctx.RawCtx().RequestURI(), id.error());
  const auto* session = CheckedSession(ctx, *id);
  // Both branches build the same answer. The session branch reuses the rows the filter read; the
  // other branch reads the operator and its token again.
  auto r = session != nullptr ? svc_.GetUserInfo(*session) : svc_.GetUserInfo(*id);
  if (!r) return ctx.HandleError(ctx.RawCtx().RequestURI(), r.error());
  ctx.Ok(*r);
}

errcode::Status Server::GetUserExecHistory(context::WebContext&, model::ListUserOpHistoryReq& req,
                                           model::ListUserOpHistoryRsp& rsp) {
  auto r = svc_.ListUserExecHistory(req);
  if (!r) return errcode::Unexpected(r.error());
  rsp = std::move(*r);
  return {};
}

errcode::Status Server::CommonList(context::WebContext& ctx, CommonListQuery& query, dto::CommonDtoList& rsp) {
  dto::CommonListReq req;
  req.PageNo = query.PageNo;
  req.PageLen = query.PageLen;
  req.WhereConditions = std::move(query.WhereConditions);
  auto r = svc_.CommonList(ResourceParam(ctx), std::move(req));
  if (!r) return errcode::Unexpected(r.error());
  rsp = std::move(*r);
  return {};
}

errcode::Status Server::CommonPost(context::WebContext& ctx, CommonPostReq& req, CommonPostRsp& rsp) {
  auto values = DtoObject(req.Dto);
  if (!values) return errcode::Unexpected(values.error());
  auto r = svc_.Domain().Create(ResourceParam(ctx), std::move(*values));
  if (!r) return errcode::Unexpected(r.error());
  // The answer is the created row, serialized by reflect::Dump.
  rsp.Dto.text = reflect::Dump(*r);
  return {};
}

errcode::Status Server::CommonPut(context::WebContext& ctx, CommonPutReq& req, CommonPutRsp& rsp) {
  auto values = DtoObject(req.Dto);
  if (!values) return errcode::Unexpected(values.error());
  // A copy is taken before values is moved into Edit, because the answer echoes the request.
  resource::CommonDtoValues echo = *values;
  if (auto st = svc_.Domain().Edit(ResourceParam(ctx), std::move(*values)); !st) return st;
  // The answer repeats the request, but never a password.
  if (echo.contains("UserPass")) echo["UserPass"] = "***";
  rsp.Dto.text = reflect::Dump(echo);
  return {};
}

errcode::Status Server::CommonDelete(context::WebContext& ctx, CommonDeleteReq& req, CommonDeleteRsp& rsp) {
  if (auto st = svc_.Domain().Delete(ResourceParam(ctx), req.Id); !st) return st;
  // The answer's Id is always 0, not the deleted id.
  rsp.Id = 0;
  return {};
}

}  // namespace user::server
