/*
 * Tests typed handlers, which take a request record and fill a response record. The engine binds
 * the request from query parameters, or from a JSON body when one is sent, using REFLECT_RECORD
 * tags for names, defaults and required fields. It calls the handler and wraps the record or
 * returned error in the JSON envelope. The fixture also registers handlers with a wrong return
 * type or parameter count. The tests compare the envelope's code, msg, detail_msg and data.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "lib/reflect/json.h"
#include "tests/support/proc/http_client.h"
#include "tests/unit/web/server_fixture.h"

namespace webtest {

struct Inner {
  int A = 0;
};
REFLECT_RECORD(Inner, RF(A))

struct QueryReq {
  bool B = false;
  int I = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int64_t I64 = 0;
  unsigned U = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<int> L;
  std::vector<std::string> SL;
  std::optional<int64_t> P;
  std::string D;
  std::string Opt;
  std::string Plain;
};
// Tags give each query name. d has a default, and Opt's tag carries omitempty. Plain has no tag
// and keeps its field name.
REFLECT_RECORD(QueryReq,
    RF(B, R"(json:"b")"), RF(I, R"(json:"i")"), RF(I8, R"(json:"i8")"), RF(I16, R"(json:"i16")"),
    RF(I64, R"(json:"i64")"), RF(U, R"(json:"u")"), RF(U8, R"(json:"u8")"), RF(U16, R"(json:"u16")"),
    RF(U64, R"(json:"u64")"), RF(F32, R"(json:"f32")"), RF(F64, R"(json:"f64")"), RF(S, R"(json:"s")"),
    RF(L, R"(json:"l")"), RF(SL, R"(json:"sl")"), RF(P, R"(json:"p")"), RF(D, R"(json:"d" default:"dflt")"),
    RF(Opt, R"(json:"opt,omitempty")"), RF(Plain))

struct RequiredReq {
  int64_t Id = 0;
  std::string Name;
};
// Name has both a default and a required flag; the test below shows the default counts as given.
REFLECT_RECORD(RequiredReq, RF(Id, R"(json:"id" required:"true")"), RF(Name, R"(json:"name" default:"x" required:"true")"))

struct NestedReq {
  std::string S;
  Inner In;
  std::optional<Inner> MaybeIn;
};
REFLECT_RECORD(NestedReq, RF(S, R"(json:"s")"), RF(In, R"(json:"in")"), RF(MaybeIn, R"(json:"maybe")"))

struct TimeReq {
  utils::Time At;
};
REFLECT_RECORD(TimeReq, RF(At, R"(json:"at")"))

struct EmptyRsp {
  std::string Name;
  int64_t Count = 0;
  std::vector<int> Items;
};
REFLECT_RECORD(EmptyRsp, RF(Name, R"(json:"name")"), RF(Count, R"(json:"count")"), RF(Items, R"(json:"items")"))

reflect::Json Body(const support::HttpResponse& r) {
  auto j = reflect::Parse(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : reflect::Json();
}

class TypedHandlerTest : public ::testing::Test {
 protected:
  TypedHandlerTest() : engine_(web::NewBare(context::NewWebContext)) {
    engine_->Get("/echo", "echo", 1, [](context::WebContext&, QueryReq& req, QueryReq& rsp) -> errcode::Status {
      rsp = req;
      return {};
    });
    engine_->Get("/required", "required", 1,
                 [](context::WebContext&, RequiredReq& req, RequiredReq& rsp) -> errcode::Status {
                   rsp = req;
                   return {};
                 });
    engine_->Get("/nested", "nested", 1, [](context::WebContext&, NestedReq&, EmptyRsp&) -> errcode::Status {
      return {};
    });
    engine_->Get("/time", "time", 1, [](context::WebContext&, TimeReq&, EmptyRsp&) -> errcode::Status { return {}; });
    engine_->Get("/untouched", "untouched", 1,
                 [](context::WebContext&, QueryReq&, EmptyRsp&) -> errcode::Status { return {}; });
    engine_->Get("/coded", "coded", 1, [](context::WebContext&, QueryReq&, EmptyRsp&) -> errcode::Status {
      return errcode::Unexpected(errcode::New(errcode::kCDKeyAlreadyUsed, "already used {} in {}", "k1", 3));
    });
    // These three handlers return nothing, return a non-error int, or take only two parameters.
    // ResultShapes shows each one is refused with an error per request.
    engine_->Get("/void", "void", 1, [](context::WebContext&, QueryReq&, EmptyRsp&) {});
    engine_->Get("/notanerror", "int", 1, [](context::WebContext&, QueryReq&, EmptyRsp&) { return 5; });
    engine_->Get("/twoparams", "two", 1, [](context::WebContext&, QueryReq&) {});
    served_.emplace(*engine_);
  }
  support::HttpResponse Get(const std::string& target) { return support::HttpGet(served_->Port(), target); }

  std::unique_ptr<web::Engine> engine_;
  std::optional<ServedEngine> served_;
};

TEST_F(TypedHandlerTest, QueryParametersFillEveryKind) {
  struct Case {
    std::string query;
    std::string expected_data;  // the echoed record, as JSON
  };
  // With an empty query every field keeps its zero value except d, which takes its default. Lists
  // marshal as [], the optional as null, and opt is omitted.
  const std::string zero =
      R"({"b":false,"i":0,"i8":0,"i16":0,"i64":0,"u":0,"u8":0,"u16":0,"u64":0,"f32":0,"f64":0,"s":"","l":[],"sl":[],"p":null,"d":"dflt","Plain":""})";
  // Integers accept 0x, 0o, 0b and leading-zero octal prefixes, as in 017 = 15, and single
  // underscores between digits, as in 1_000 = 1000. T parses as true, and f64 accepts a hex float,
  // 0x1p-2 = 0.25. A + decodes to a space. Lists split on commas, and an empty item becomes 0 or
  // "". Opt is only set through the literal key opt,omitempty. A plain opt key, or an empty l,
  // leaves the zero record.
  std::vector<Case> cases = {
      {"", zero},
      {"b=T&i=0x1f&i8=-128&i16=0o17&i64=1_000&u=0b101&u8=255&u16=017&u64=18446744073709551615&f32=1.5&f64=0x1p-2"
       "&s=a+b%26c&p=5&d=given&opt,omitempty=o&Plain=pl",
       R"({"b":true,"i":31,"i8":-128,"i16":15,"i64":1000,"u":5,"u8":255,"u16":15,"u64":18446744073709551615,)"
       R"("f32":1.5,"f64":0.25,"s":"a b\u0026c","l":[],"sl":[],"p":5,"d":"given","opt":"o","Plain":"pl"})"},
      {"l=1,,3&sl=a,,b", R"({"b":false,"i":0,"i8":0,"i16":0,"i64":0,"u":0,"u8":0,"u16":0,"u64":0,"f32":0,"f64":0,)"
                         R"("s":"","l":[1,0,3],"sl":["a","","b"],"p":null,"d":"dflt","Plain":""})"},
      {"l=&b=false&opt=ignored", zero},
  };
  for (const auto& c : cases) {
    auto r = Get("/echo?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    auto j = Body(r);
    EXPECT_EQ(j["code"], 200) << c.query;
    auto expected = reflect::Parse(c.expected_data);
    ASSERT_TRUE(expected) << c.expected_data;
    EXPECT_EQ(j["data"], *expected) << c.query << " -> " << r.body;
  }
}

// Each conversion failure answers code 1 with the generic msg and a detail naming the field, the
// raw value and the parse error. For example, 128 is one past int8's maximum, and 1e39 exceeds
// float range. A record or time field cannot be read from the query at all.
TEST_F(TypedHandlerTest, QueryConversionErrors) {
  struct Case {
    std::string target;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"/echo?i8=128", R"(parse uri params field(I8) set value(128) error:strconv.ParseInt: parsing "128": value out of range)"},
      {"/echo?u=-1", R"(parse uri params field(U) set value(-1) error:strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"/echo?b=yes", R"(parse uri params field(B) set value(yes) error:strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"/echo?l=1,x", R"(parse uri params field(L) set value(1,x) error:strconv.ParseInt: parsing "x": invalid syntax)"},
      {"/echo?i=1__0", R"(parse uri params field(I) set value(1__0) error:strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"/echo?f32=1e39", R"(parse uri params field(F32) set value(1e39) error:strconv.ParseFloat: parsing "1e39": value out of range)"},
      {"/echo?f64=0x1", R"(parse uri params field(F64) set value(0x1) error:strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"/required?name=n", "parse uri params field(Id) set value() error:field is required, please give a valid value"},
      {"/nested", "parse uri params field(In) set value() error:unsupport struct field:Inner"},
      {"/time?at=x", "parse uri params field(At) set value(x) error:unsupport struct field:time.Time"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    auto j = Body(r);
    EXPECT_EQ(j["code"], 1) << c.target;
    EXPECT_EQ(j["msg"], "服务器错误") << c.target;
    EXPECT_EQ(j["detail_msg"], c.detail) << c.target;
  }
  // A default satisfies "required".
  auto ok = Body(Get("/required?id=7"));
  // The default fills the required name, so only id needed to be given.
  EXPECT_EQ(ok["code"], 200);
  EXPECT_EQ(ok["data"]["name"], "x");
}

// Once a JSON body is sent, the query is not read and defaults are not applied. Body keys match
// fields without regard to case, as S and I64 show, and unknown keys are skipped. A record field
// that blocked query binding is accepted from a body.
TEST_F(TypedHandlerTest, BodyBeatsQueryAndMatchesKeysWithoutCase) {
  support::HttpConnection c(served_->Port());
  auto r = c.Request("GET", "/echo?s=from-query&i=9", {{"Content-Type", "application/json"}},
                     R"({"S":"from-body","I64":12,"unknown":1})");
  auto j = Body(r);
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["data"]["s"], "from-body");
  EXPECT_EQ(j["data"]["i64"], 12);
  EXPECT_EQ(j["data"]["i"], 0);  // the query is not read at all
  EXPECT_EQ(j["data"]["d"], "");  // nor are defaults applied

  // Malformed JSON, or a value of the wrong type, answers code 1 with a detail starting "json
  // unmarshal body error:".
  auto bad = Body(c.Request("GET", "/echo", {}, "{bad"));
  EXPECT_EQ(bad["code"], 1);
  EXPECT_TRUE(bad["detail_msg"].get<std::string>().starts_with("json unmarshal body error:")) << bad.dump();
  auto mismatch = Body(c.Request("GET", "/echo", {}, R"({"i":"text"})"));
  EXPECT_EQ(mismatch["detail_msg"],
            "json unmarshal body error:json: cannot unmarshal string into Go struct field QueryReq.i of type int");
  // A record field is no obstacle when the body fills the request.
  EXPECT_EQ(Body(c.Request("GET", "/nested", {}, R"({"s":"x","in":{"A":1}})"))["code"], 200);
}

// An untouched response record comes back all zero, with items as []. A coded error carries its
// number, its registered msg, the formatted detail and a stack starting at this file, and data is
// an empty string.
TEST_F(TypedHandlerTest, ResultShapes) {
  auto untouched = Body(Get("/untouched"));
  EXPECT_EQ(reflect::Dump(untouched), R"({"code":200,"data":{"name":"","count":0,"items":[]},"msg":""})");

  auto coded = Body(Get("/coded"));
  EXPECT_EQ(coded["code"], 100101);
  EXPECT_EQ(coded["msg"], "cdkey已经使用过");
  EXPECT_EQ(coded["detail_msg"], "already used k1 in 3");
  EXPECT_TRUE(coded["stack"].get<std::string>().starts_with("tests/unit/web/typed_handler_test.cpp:")) << coded;
  EXPECT_EQ(coded["data"], "");

  // The misshapen handlers fail on each request with these detail texts rather than at
  // registration.
  EXPECT_EQ(Body(Get("/void"))["detail_msg"], "register handler must return error type");
  EXPECT_EQ(Body(Get("/notanerror"))["detail_msg"], "handle request ret error, but parse return error:5 not ok");
  EXPECT_EQ(Body(Get("/twoparams"))["detail_msg"], "register callback handler params len(2) invalid");
}

}  // namespace webtest
