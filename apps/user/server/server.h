#pragma once
// The user application's HTTP face: the token filter, the routes and their handlers, and
// the history writer's subscription.

#include <cstdint>
#include <string>

#include "apps/user/model/wire.h"
#include "internal/errcode/errcode.h"
#include "apps/user/service/service.h"
#include "internal/context/context.h"
#include "internal/event/event.h"
#include "internal/model/dto/dto.h"
#include "lib/reflect/json.h"
#include "lib/node/node.h"
#include "lib/web/web.h"

namespace user::server {

// The user application's initialisation: its service on the shared database, the built-in
// administrator (the process ends when it cannot be guaranteed), the process-wide IUserApi,
// then the token filter and the routes on the shared API engine.
errcode::Status Init(node::Application& app);

// The query of a list request: dto::CommonListReq without its parsed member, which the
// query reader cannot fill (it refuses record-kind fields).
struct CommonListQuery {
  int PageNo = 0;
  int PageLen = 0;
  std::string WhereConditions;
};
REFLECT_RECORD(CommonListQuery,
    RF(PageNo, R"(json:"page_no")"),
    RF(PageLen, R"(json:"page_len")"),
    RF(WhereConditions, R"(json:"where_conditions")"))

// Create and edit requests carry the row as a JSON object under "dto".
struct CommonPostReq {
  reflect::RawJson Dto;
};
REFLECT_RECORD(CommonPostReq, RF(Dto, R"(json:"dto")"))
using CommonPostRsp = CommonPostReq;
using CommonPutReq = CommonPostReq;
using CommonPutRsp = CommonPostReq;

struct CommonDeleteReq {
  int64_t Id = 0;
};
REFLECT_RECORD(CommonDeleteReq, RF(Id, R"(json:"id")"))
using CommonDeleteRsp = CommonDeleteReq;

class Server {
 public:
  // Subscribes the history writer to "user.game.execute" under the name "user".
  explicit Server(service::UserService& svc, eventmgr::Mgr& broker = event::Broker());

  // Adds the token filter to the engine, then the routes.
  void Route(web::Engine& engine);

  // Filter: every path beginning with /api (and every path shorter than 4 characters)
  // needs valid identity headers, except paths containing "/login".
  void CheckToken(context::WebContext& ctx);
  // Only operators of the group "admin" pass (code 8 otherwise).
  void RequireAdmin(context::WebContext& ctx);

  errcode::Status Login(context::WebContext& ctx, model::LoginReq& req, model::LoginRsp& rsp);
  // The profile of the operator named by the UserId header (no request record).
  void GetUserInfo(context::WebContext& ctx);
  errcode::Status GetUserExecHistory(context::WebContext& ctx, model::ListUserOpHistoryReq& req,
                                     model::ListUserOpHistoryRsp& rsp);
  errcode::Status CommonList(context::WebContext& ctx, CommonListQuery& req, dto::CommonDtoList& rsp);
  errcode::Status CommonPost(context::WebContext& ctx, CommonPostReq& req, CommonPostRsp& rsp);
  errcode::Status CommonPut(context::WebContext& ctx, CommonPutReq& req, CommonPutRsp& rsp);
  errcode::Status CommonDelete(context::WebContext& ctx, CommonDeleteReq& req, CommonDeleteRsp& rsp);

 private:
  service::UserService& svc_;
};

}  // namespace user::server
