/*
 * Exercises the engine's router and middleware chain over loopback HTTP. It covers how literal,
 * parameter and catch-all segments compete, and what runs for unmatched requests. It also covers
 * when middleware becomes bound to a route, how a group middleware's failure interacts with a
 * typed handler, and how TravelPaths walks the route description tree. Routes go on a bare engine
 * before ServedEngine starts. Requests often share one kept-alive connection.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "lib/reflect/json.h"
#include "tests/support/proc/http_client.h"
#include "tests/unit/web/server_fixture.h"

namespace webtest {

struct NoReq {
  int64_t Page = 0;
};
REFLECT_RECORD(NoReq, RF(Page))
struct TextRsp {
  std::string Text;
};
REFLECT_RECORD(TextRsp, RF(Text, R"(json:"text")"))

// A handler answering with a fixed text and, when present, the path parameters.
web::HandlerFunc Answer(std::string text) {
  // Only non-empty parameters are appended, so one handler serves routes with any subset of id,
  // resource and rest.
  return [text](web::Context& c) {
    std::string body = text;
    for (const char* p : {"id", "resource", "rest"}) {
      if (!c.Param(p).empty()) body += fmt::format(" {}={}", p, c.Param(p));
    }
    c.String(200, body);
  };
}

TEST(RoutingTest, LiteralSegmentsWinOverParameters) {
  auto e = web::NewBare(context::NewWebContext);
  // The parameter route is registered first, yet the literal items and list routes still win
  // below, so registration order does not decide the match.
  e->Get("/api/project/:id/:resource", "resource", 1, Answer("param"));
  e->Get("/api/project/:id/items", "items", 1, Answer("items"));
  e->Get("/api/project/list", "list", 1, Answer("list"));
  e->Get("/a/:id/z", "z", 1, Answer("az"));
  e->Get("/a/x/y", "y", 1, Answer("axy"));
  e->Get("/files/*rest", "files", 1, Answer("files"));
  e->Get("/", "root", 1, Answer("root"));
  ServedEngine s(*e);
  struct Case {
    std::string target, body;
  };
  // Percent escapes in a path segment are decoded before reaching the parameter, and the query
  // string takes no part in matching. The catch-all rest keeps its leading slash.
  std::vector<Case> cases = {
      {"/api/project/3/items", "items id=3"},
      {"/api/project/3/ban", "param id=3 resource=ban"},
      {"/api/project/list", "list"},
      {"/api/project/%E4%B8%AD/ban?x=1", "param id=中 resource=ban"},
      {"/a/x/y", "axy"},
      {"/a/x/z", "az id=x"},  // the literal branch leads nowhere: back to the parameter
      {"/files/js/app.js", "files rest=/js/app.js"},
      {"/", "root"},
  };
  support::HttpConnection c(s.Port());
  for (const auto& k : cases) {
    auto r = c.Request("GET", k.target);
    EXPECT_EQ(r.status, 200) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // A path with fewer or more segments than any route gets 404 with the default text body.
  EXPECT_EQ(c.Request("GET", "/api/project/3").status, 404);
  EXPECT_EQ(c.Request("GET", "/api/project/3/items/x").body, "404 page not found");
}

// A request that matches no route runs the engine middleware and then the NoRoute handler,
// including a known path requested with the wrong method. The seen log records that order for each
// such request.
TEST(RoutingTest, UnmatchedRequestsRunEngineMiddlewareThenFallback) {
  auto e = web::NewBare(context::NewWebContext);
  std::vector<std::string> seen;
  std::mutex mu;
  e->Use([&](web::Context& c) {
    std::lock_guard lock(mu);
    seen.push_back("mw " + c.Path());
  });
  e->Post("/api/login", "login", 2, Answer("login"));
  e->GetRawEngine().NoRoute({[&](web::Context& c) {
    {
      std::lock_guard lock(mu);
      seen.push_back("fallback " + c.Path());
    }
    c.Data(200, "text/html; charset=utf-8", "start page");
  }});
  // Middleware added after the fallback still runs before it.
  e->Use([&](web::Context& c) { c.SetHeader("X-Late", "1"); });
  ServedEngine s(*e);
  support::HttpConnection c(s.Port());
  auto known_path_other_method = c.Request("GET", "/api/login");
  EXPECT_EQ(known_path_other_method.status, 200);
  EXPECT_EQ(known_path_other_method.body, "start page");
  EXPECT_EQ(known_path_other_method.Header("x-late"), "1");
  EXPECT_EQ(c.Request("GET", "/console/users").body, "start page");
  auto login = c.Request("POST", "/api/login");
  EXPECT_EQ(login.body, "login");
  EXPECT_EQ(login.Header("x-late"), "");  // registered after the route
  // Lock because the middleware and fallback appended from server threads.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"mw /api/login", "fallback /api/login", "mw /console/users",
                                            "fallback /console/users", "mw /api/login"}));
}

// A group copies the chain it inherits when the group is created, and a route copies its group's
// chain when the route is registered. So late api middleware reaches /late and the later sub
// group, while engine-late reaches none of them.
TEST(RoutingTest, MiddlewareIsCapturedAtRegistration) {
  auto e = web::NewBare(context::NewWebContext);
  auto tag = [](std::string name) {
    return [name](web::Context& c) {
      // The chain string accumulates in the context's values, so the report shows the order the
      // middleware ran.
      c.Set("chain", (c.Get("chain") ? std::any_cast<std::string>(*c.Get("chain")) : std::string()) + name + ",");
    };
  };
  auto report = [](web::Context& c) {
    c.String(200, c.Get("chain") ? std::any_cast<std::string>(*c.Get("chain")) : std::string());
  };
  e->Use(tag("engine"));
  auto api = e->Group("/api", "api", tag("api"));
  api.Get("/early", "early", 1, report);
  api.Use(tag("late"));
  api.Get("/late", "late", 1, report);
  auto sub = api.Group("/sub", "sub");
  e->Use(tag("engine-late"));
  sub.Get("", "sub root", 1, report);
  ServedEngine s(*e);
  EXPECT_EQ(support::HttpGet(s.Port(), "/api/early").body, "engine,api,");
  EXPECT_EQ(support::HttpGet(s.Port(), "/api/late").body, "engine,api,late,");
  EXPECT_EQ(support::HttpGet(s.Port(), "/api/sub").body, "engine,api,late,");
}

// A group middleware that calls Fail answers first, and the handler still runs on the same
// context, where AlreadySetRsp is true. The client gets the middleware's answer. With Abort after
// Fail, the chain stops and the handler never runs.
TEST(RoutingTest, FailingMiddlewareDoesNotStopTheChainAndOnlyTheFirstAnswerCounts) {
  auto e = web::NewBare(context::NewWebContext);
  std::atomic<int> handler_runs{0};
  std::atomic<bool> shared_context{false};
  auto api = e->Group("/api", "api", [](context::WebContext& ctx) {
    ctx.Fail(errcode::New(errcode::kNoPermission, "no right"));
  });
  api.Get("/x", "x", 1, [&](context::WebContext& ctx, NoReq&, TextRsp& rsp) -> errcode::Status {
    ++handler_runs;
    shared_context = ctx.AlreadySetRsp();
    rsp.Text = "handler";
    return {};
  });
  auto guarded = e->Group("/guarded", "guarded", [](context::WebContext& ctx) {
    ctx.Fail(errcode::New(errcode::kNoPermission, "no right"));
    ctx.RawCtx().Abort();
  });
  guarded.Get("/x", "x", 1, [&](context::WebContext&, NoReq&, TextRsp&) -> errcode::Status {
    ++handler_runs;
    return {};
  });
  ServedEngine s(*e);
  auto r = support::HttpGet(s.Port(), "/api/x");
  auto j = reflect::Parse(r.body);
  ASSERT_TRUE(j) << r.body;
  // The client receives the middleware's failure, not the handler's text.
  EXPECT_EQ((*j)["code"], 8);
  EXPECT_EQ((*j)["detail_msg"], "no right");
  EXPECT_EQ(handler_runs, 1);
  EXPECT_TRUE(shared_context);  // the handler saw the middleware's context, already answered

  EXPECT_EQ(reflect::Parse(support::HttpGet(s.Port(), "/guarded/x").body).value()["code"], 8);
  // The count is still 1, so the guarded handler did not run.
  EXPECT_EQ(handler_runs, 1);
}

// TravelPaths visits each method registration in order. Each visit gets the enclosing group's full
// path and description, both empty at the root, and a count of the route's own handlers. Group
// middleware is not counted, so login shows 1 and info shows 2.
TEST(RoutingTest, TravelPathsWalksTheDescriptionTree) {
  auto e = web::NewBare(context::NewWebContext);
  auto noop = [](web::Context&) {};
  e->Get("/ping", "ping", 0, noop);
  auto user = e->Group("/api/user", "用户", noop);
  user.Post("/login", "登录", 2, noop);
  user.Get("/info", "信息", 1, noop, noop);
  auto res = user.Group("/resource", "资源");
  res.Get("/:name", "列表", 1, noop);
  res.Post("/:name", "新增", 1, noop);
  std::vector<std::string> visits;
  e->TravelPaths([&](const std::string& parent_path, const std::string& parent_desc, const std::string& path,
                     const std::string& method, const std::vector<web::Handler>& handlers) {
    visits.push_back(fmt::format("{}|{}|{}|{}|{}", parent_path, parent_desc, path, method, handlers.size()));
  });
  EXPECT_EQ(visits, (std::vector<std::string>{
                        "||/ping|GET|1",
                        "/api/user|用户|/api/user/login|POST|1",
                        "/api/user|用户|/api/user/info|GET|2",
                        "/api/user/resource|资源|/api/user/resource/:name|GET|1",
                        "/api/user/resource|资源|/api/user/resource/:name|POST|1",
                    }));
  // The root holds two children. The indexed path below reaches one method entry and reads the
  // permit it was registered with.
  ASSERT_EQ(e->Tree().child.size(), 2u);
  EXPECT_EQ(e->Tree().child[1]->child[2]->child[0]->methods[1].permit, 1);
}

}  // namespace webtest
