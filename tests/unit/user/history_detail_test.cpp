#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/user/domain/history_detail.h"
#include "lib/reflect/json.h"

namespace {

using event::EventPayload_UserGameExecute;

// A failed parse is reported, but an empty payload is returned so the remaining expectations still
// run.
EventPayload_UserGameExecute FromText(const std::string& json) {
  auto p = reflect::Unmarshal<EventPayload_UserGameExecute>(json);
  EXPECT_TRUE(p.has_value()) << json;
  return p.value_or(EventPayload_UserGameExecute{});
}

TEST(HistoryDetailTest, ExampleFromPublishedPayload) {
  auto p = FromText(R"({"UserId":3,"ProjectId":7,"ProjectName":"p","SrcDataList":[{"b":1,"a":2}]})");
  EXPECT_EQ(user::domain::BuildDetailInfo(p), R"({"dst":null,"project_id":7,"project_name":"p","src":[{"a":2,"b":1}]})");
}

// Numbers are re-printed as doubles. 9007199254740993 becomes 9007199254740992, 1e2 prints as 100,
// -0.0 as -0, and exponents gain a plus sign. Keys sort by bytes, so "B" and "_" come before "a".
TEST(HistoryDetailTest, ListsAreGenericJson) {
  struct Case {
    std::string src;   // the SrcDataList member as published
    std::string want;  // the "src" member of detail_info
  };
  std::vector<Case> cases = {
      {"null", "null"},
      {"[]", "[]"},
      {R"([{"z":{"y":1,"x":[{"d":0,"c":null}]},"a":true}])", R"([{"a":true,"z":{"x":[{"c":null,"d":0}],"y":1}}])"},
      {R"([{"t":"<b>&amp;</b>"}])", R"([{"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e"}])"},
      {R"([{"n":2.50,"m":-0.0,"k":1e2,"big":9007199254740993,"huge":1e21,"tiny":1e-7,"small":0.000001}])",
       R"([{"big":9007199254740992,"huge":1e+21,"k":100,"m":-0,"n":2.5,"small":0.000001,"tiny":1e-7}])"},
      {R"([12345678901234567890, -1.5e300, 3])", "[12345678901234567000,-1.5e+300,3]"},
      {R"(["中文", "a\"b\\c\n"])", R"(["中文","a\"b\\c\n"])"},
      {R"([{"B":1,"a":2,"_":3}])", R"([{"B":1,"_":3,"a":2}])"},
  };
  for (const auto& c : cases) {
    auto p = FromText(R"({"ProjectId":1,"ProjectName":"x","SrcDataList":)" + c.src + "}");
    std::string got = user::domain::BuildDetailInfo(p);
    EXPECT_EQ(got, R"({"dst":null,"project_id":1,"project_name":"x","src":)" + c.want + "}") << c.src;
  }
}

TEST(HistoryDetailTest, DstAndEscapedProjectName) {
  auto p = FromText(R"({"ProjectId":-2,"ProjectName":"a<b>&c","DstDataList":[{"k":"v"}],"SrcDataList":null})");
  EXPECT_EQ(user::domain::BuildDetailInfo(p),
            R"({"dst":[{"k":"v"}],"project_id":-2,"project_name":"a\u003cb\u003e\u0026c","src":null})");
}

}  // namespace
