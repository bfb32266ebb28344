/*
 * Checks the JSON envelopes and file downloads that WebContext writes, served from a bare engine
 * over loopback HTTP. The fixture registers one route per behavior and starts ServedEngine only
 * after every route exists. Each test then issues real GET requests and compares status, headers
 * and exact body bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "lib/reflect/json.h"
#include "tests/support/proc/http_client.h"
#include "tests/unit/web/server_fixture.h"

namespace webtest {

struct Item {
  std::string Name;
  int64_t Zeta = 0;
  int64_t Alpha = 0;
};
// Zeta is declared before Alpha, and the expected body keeps that order, so output follows
// declaration order rather than sorted keys.
REFLECT_RECORD(Item, RF(Name, R"(json:"name")"), RF(Zeta, R"(json:"zeta")"), RF(Alpha, R"(json:"alpha")"))

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : engine_(web::NewBare(context::NewWebContext)) {
    // The name holds <, & and > to check that they are escaped in the JSON.
    engine_->Get("/ok", "ok", 1, [](context::WebContext& ctx) { ctx.Ok(Item{"<a&b>", 2, 1}); });
    engine_->Get("/fail42", "fail", 1, [](context::WebContext& ctx) { ctx.Fail(errcode::New(42, "x")); });
    engine_->Get("/plain", "plain", 1, [](context::WebContext& ctx) {
      ctx.HandleError("/plain", errcode::Errorf("disk <full>"));
    });
    engine_->Get("/file", "file", 1, [](context::WebContext& ctx) {
      ctx.OkFile("礼包码 (1-2个).txt", "line1\nline2");
      // This second answer comes after OkFile; the test expects the body to hold only the file
      // bytes.
      ctx.Ok(std::string("ignored"));
    });
    engine_->Get("/header", "header", 1, [](context::WebContext& ctx) {
      auto st = ctx.ExtractHeader();
      if (!st) return ctx.Fail(errcode::New(errcode::kHeaderParamsInvalid, "header invalid {}", st.error().Text()));
      ctx.Ok(reflect::ToJson(*ctx.Header));
      ctx.RawCtx().SetHeader("X-Login", ctx.IsUserLogin() ? "yes" : "no");
    });
    served_.emplace(*engine_);
  }
  support::HttpResponse Get(const std::string& target, const support::Headers& h = {}) {
    return support::HttpGet(served_->Port(), target, h);
  }
  std::unique_ptr<web::Engine> engine_;
  std::optional<ServedEngine> served_;
};

TEST_F(ContextTest, EnvelopesAreExactBytes) {
  auto ok = Get("/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, R"({"code":200,"data":{"name":"\u003ca\u0026b\u003e","zeta":2,"alpha":1},"msg":""})");

  auto fail = Get("/fail42");
  EXPECT_EQ(fail.status, 200);
  auto j = reflect::Parse(fail.body).value();
  // A failed envelope puts detail_msg directly after data.
  EXPECT_EQ(fail.body.substr(0, 30), R"({"code":42,"data":"","detail_m)");
  EXPECT_EQ(j["msg"], "错误码42没有找到文本内容");
  EXPECT_EQ(j["detail_msg"], "x");
  // stack starts at this file, where the error was created.
  EXPECT_TRUE(j["stack"].get<std::string>().starts_with("tests/unit/web/context_test.cpp:")) << j;

  testing::internal::CaptureStderr();
  auto plain = Get("/plain");
  std::string log = testing::internal::GetCapturedStderr();
  auto p = reflect::Parse(plain.body).value();
  // An error with no code goes out as code 1 with a generic msg and the raw detail. HandleError
  // also logs the path and message to stderr.
  EXPECT_EQ(p["code"], 1);
  EXPECT_EQ(p["msg"], "服务器错误");
  EXPECT_EQ(p["detail_msg"], "disk <full>");
  EXPECT_NE(plain.body.find(R"(disk \u003cfull\u003e)"), std::string::npos);
  EXPECT_NE(log.find(R"(path:/plain handle error:disk <full> )"), std::string::npos) << log;
}

TEST_F(ContextTest, OkFileSendsTheDownloadOnce) {
  auto r = Get("/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "line1\nline2");
  EXPECT_EQ(r.Header("content-disposition"),
            "\"attachment; filename*=utf-8''%E7%A4%BC%E5%8C%85%E7%A0%81+%281-2%E4%B8%AA%29.txt\"");
  EXPECT_EQ(r.Header("content-transfer-encoding"), "binary");
  EXPECT_EQ(r.Header("content-length"), "11");
  // A download sets no content type.
  EXPECT_EQ(r.Header("content-type"), "");
}

TEST_F(ContextTest, ExtractHeaderMatchesNamesWithoutCase) {
  auto r = Get("/header", {{"userid", "12"}, {"TOKEN", "t"}, {"ip", "1.2.3.4"}, {"UserName", "n"}});
  // Header names match without regard to case. UserName is not part of the header record and is
  // dropped.
  EXPECT_EQ(reflect::Parse(r.body).value()["data"], reflect::Parse(R"({"UserId":12,"Token":"t","IP":"1.2.3.4"})").value());
  EXPECT_EQ(r.Header("x-login"), "yes");
  EXPECT_EQ(Get("/header").Header("x-login"), "no");
  auto bad = reflect::Parse(Get("/header", {{"USERID", "abc"}}).body).value();
  EXPECT_EQ(bad["code"], 4);
  // A non-numeric userid fails extraction, so the handler answers code 4 carrying the parse error
  // text.
  EXPECT_EQ(bad["detail_msg"], R"(header invalid strconv.ParseInt: parsing "abc": invalid syntax)");
}

}  // namespace webtest
