/*
 * Tests the user operation history. Game-execute event payloads become history rows, and
 * ListUserExecHistory returns them newest first with exact-match filters and checked paging.
 * Events arrive either directly through HandleUserGameExecute or through a broker that
 * user::server::Server subscribes to, in which case the test polls until the row appears. A
 * Capture log sink collects every log line so the test can check that passwords, hashes and tokens
 * reach neither the logs nor error texts.
 */
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/reflect/json.h"
#include "lib/xlog/xlog.h"
#include "apps/user/server/server.h"
#include "internal/event/event.h"
#include "internal/event/payload.h"
#include "tests/unit/user/fixture.h"

namespace {

using usertest::UserServiceTest;
using namespace std::chrono_literals;

// Treats an error without a code as code 1, so every comparison can work on an int.
int Code(const errcode::Error& e) { return e.HasCode() ? e.code() : 1; }

// Collects every log line in memory. The mutex guards text_ because the logger may write from
// threads other than the test's.
class Capture : public xlog::Output {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += line;
    return true;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Builds event JSON with project 7 "p", group "g" and key "k". extra is spliced in raw after
// Method, so it must start with a comma. Doubled braces are literal braces for fmt.
std::string Event(int64_t user, const std::string& type, const std::string& method, const std::string& extra = "") {
  return fmt::format(R"({{"UserId":{},"ProjectId":7,"ProjectName":"p","OpResourceType":"{}","OpResourceGroup":"g",)"
                     R"("OpResourceKey":"k","Method":"{}"{}}})",
                     user, type, method, extra);
}

user::model::ListUserOpHistoryReq Search(int no, int len) {
  user::model::ListUserOpHistoryReq req;
  req.PageNo = no;
  req.PageLen = len;
  return req;
}

// Flattens each row to "name:type:method" so that order and filters can be checked with a single
// vector comparison.
std::vector<std::string> Names(const user::model::ListUserOpHistoryRsp& rsp) {
  std::vector<std::string> out;
  for (const auto& r : rsp.List) out.push_back(r.UserName + ":" + r.OpResourceType + ":" + r.Method);
  return out;
}

// The event for the unknown user 4242 stores the id itself as user_name, and the malformed text is
// dropped. Rows come newest first, so the operator's earlier event is List[1]. CreatedAt must
// parse as local time within a minute of now.
TEST_P(UserServiceTest, HistoryRowsFromEvents) {
  int64_t op = AddOperator("op", "pw", "qa");
  svc_->HandleUserGameExecute(Event(op, "白名单", "新增", R"(,"SrcDataList":[{"b":1,"a":2}])"));
  svc_->HandleUserGameExecute(Event(4242, "封禁", "删除"));
  svc_->HandleUserGameExecute("not json");  // logged and dropped

  auto all = svc_->ListUserExecHistory(Search(1, 10));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->TotalCount, 2);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"4242:封禁:删除", "op:白名单:新增"})) << "newest first";
  EXPECT_EQ(all->List[1].DetailInfo, R"({"dst":null,"project_id":7,"project_name":"p","src":[{"a":2,"b":1}]})");
  EXPECT_EQ(all->List[1].OpResourceGroup, "g");
  EXPECT_EQ(all->List[1].OpResourceKey, "k");
  EXPECT_EQ(all->List[1].UserId, op);
  auto parsed = utils::ParseLocal(all->List[1].CreatedAt, utils::kLayoutDash);
  ASSERT_TRUE(parsed.has_value()) << all->List[1].CreatedAt;
  EXPECT_LT(std::chrono::abs(*parsed - utils::Now()), 60s);

  auto stored = d().Query("SELECT `user_name` FROM `history` WHERE `user_id` = 4242");
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  EXPECT_EQ(stored->rows[0][0].AsText(), "4242");

  // The search shows an operator's current name for its old rows.
  ASSERT_TRUE(svc_->Domain().Edit("user", {{"ID", op}, {"UserName", "renamed"}}));
  // After the rename the old row lists as "renamed", so the search takes names from the current
  // user rather than from the stored column.
  auto after = svc_->ListUserExecHistory(Search(1, 10));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->List[1].UserName, "renamed");
}

// Five events go in, in order. Filters match exactly, so "t%" finds nothing. Page 2 of length 2
// skips the two newest rows, and a page past the end keeps total 5 with an empty list, which must
// marshal as an array, not null.
TEST_P(UserServiceTest, HistoryFiltersAndPaging) {
  int64_t a = AddOperator("a", "pw", "qa");
  int64_t b = AddOperator("b", "pw", "qa");
  struct Ev {
    int64_t user;
    const char* type;
    const char* method;
  };
  for (const Ev& e : std::vector<Ev>{{a, "t1", "新增"}, {a, "t2", "新增"}, {b, "t1", "编辑"}, {b, "t1", "新增"},
                                      {a, "t1", "删除"}}) {
    svc_->HandleUserGameExecute(Event(e.user, e.type, e.method));
  }

  struct Case {
    const char* name;
    user::model::ListUserOpHistoryReq req;
    int64_t total;
    std::vector<std::string> rows;
  };
  auto with = [](auto fn) {
    auto r = Search(1, 10);
    fn(r);
    return r;
  };
  std::vector<Case> cases = {
      {"all", Search(1, 10), 5, {"a:t1:删除", "b:t1:新增", "b:t1:编辑", "a:t2:新增", "a:t1:新增"}},
      {"user a", with([&](auto& r) { r.UserId = a; }), 3, {"a:t1:删除", "a:t2:新增", "a:t1:新增"}},
      {"user b and t1 and 新增",
       with([&](auto& r) {
         r.UserId = b;
         r.OpResourceType = "t1";
         r.Method = "新增";
       }),
       1,
       {"b:t1:新增"}},
      {"group and key exact", with([](auto& r) {
         r.OpResourceGroup = "g";
         r.OpResourceKey = "k";
       }),
       5, {"a:t1:删除", "b:t1:新增", "b:t1:编辑", "a:t2:新增", "a:t1:新增"}},
      {"no pattern matching", with([](auto& r) { r.OpResourceType = "t%"; }), 0, {}},
      {"page 2 of 2", Search(2, 2), 5, {"b:t1:编辑", "a:t2:新增"}},
      {"beyond the last page", Search(4, 2), 5, {}},
      {"page length 1000", Search(1, 1000), 5, {"a:t1:删除", "b:t1:新增", "b:t1:编辑", "a:t2:新增", "a:t1:新增"}},
  };
  for (const auto& c : cases) {
    auto r = svc_->ListUserExecHistory(c.req);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->TotalCount, c.total) << c.name;
    EXPECT_EQ(Names(*r), c.rows) << c.name;
    EXPECT_EQ(reflect::Marshal(*r).find(R"("list":null)"), std::string::npos) << c.name;
  }

  // PageLen must be between 1 and 1000 and PageNo at least 1. Anything else returns code 9 with
  // both values echoed in the message.
  for (auto [no, len] : std::vector<std::pair<int, int>>{{1, 1001}, {1, 0}, {0, 10}, {-1, 10}, {1, -5}}) {
    auto r = svc_->ListUserExecHistory(Search(no, len));
    ASSERT_FALSE(r.has_value()) << no << "," << len;
    EXPECT_EQ(Code(r.error()), 9);
    EXPECT_EQ(r.error().msg(), fmt::format("pageNo or pageLen invalid:{},{}", no, len));
  }
}

// Runs failing and succeeding operations with a distinctive password while trace logs are
// captured. Neither the logs nor the collected errors may contain the password, the stored hash,
// the "$2b$" hash prefix, the token, or the part of the token after its last dot. The log must
// contain statement lines, so the search is not vacuous.
TEST_P(UserServiceTest, NoPasswordHashOrTokenInLogsOrErrors) {
  auto capture = std::make_shared<Capture>();
  xlog::NewGlobalLogger({capture}, xlog::kTrace, {});
  const std::string pass = "Pa55-word-visible";
  std::vector<std::string> errors;
  auto note = [&errors](const auto& r) {
    if (!r) errors.push_back(r.error().Text());
  };

  auto created = svc_->Domain().Create("user", {{"UserName", "op"}, {"NickName", "op"}, {"UserPass", pass},
                                                {"CharacterName", "admin"}});
  ASSERT_TRUE(created.has_value());
  int64_t id = (*created)["ID"].get<int64_t>();
  note(svc_->Domain().Create("user", {{"UserName", "op"}, {"NickName", "op2"}, {"UserPass", pass}}));  // duplicate
  // The 80 added bytes push the password past the length limit.
  note(svc_->Domain().Create("user", {{"UserName", "x"}, {"NickName", "x"}, {"UserPass", pass + std::string(80, 'z')}}));
  // This edit is expected to fail on the taken nick name, leaving the password unchanged for the
  // login below.
  note(svc_->Domain().Edit("user", {{"ID", id}, {"UserPass", pass + "2"}, {"NickName", "admin"}}));
  note(svc_->Login("op", pass + "-wrong"));
  auto login = svc_->Login("op", pass);
  ASSERT_TRUE(login.has_value()) << "a failed edit changes nothing";
  // A valid token for the wrong user id, then a tampered token for the right one.
  note(svc_->CheckToken(login->TokenInfo.Token, id + 1));
  note(svc_->CheckToken(login->TokenInfo.Token + "x", id));
  ASSERT_TRUE(svc_->Domain().Edit("user", {{"ID", id}, {"UserPass", pass + "3"}, {"NickName", "op3"}}));
  note(svc_->Domain().Edit("user", {{"ID", id}, {"NickName", "admin"}}));  // duplicate nick name
  svc_->HandleUserGameExecute(Event(id, "t", "m"));

  auto hash = d().Query("SELECT `user_pass` FROM `user` WHERE `id` = ?", {id});
  ASSERT_TRUE(hash && hash->rows.size() == 1);
  std::string logs = capture->Text();
  // The default logger is restored before the expectations, so the capture does not stay installed
  // when a check fails.
  xlog::ResetToEarlyLogger();

  // At least six of the seven noted calls must have failed, so the error texts being searched are
  // not empty.
  EXPECT_GE(errors.size(), 6u);
  EXPECT_NE(logs.find("[gorm]"), std::string::npos) << "statements were logged";
  for (const std::string& secret : {pass, hash->rows[0][0].AsText(), std::string("$2b$"), login->TokenInfo.Token,
                                    login->TokenInfo.Token.substr(login->TokenInfo.Token.rfind('.') + 1)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "log carries " << secret;
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

}  // namespace

namespace {

// The same path through the broker, which delivers events asynchronously. The test polls up to 100
// times at 50 ms intervals until a row appears. The broken raw message must not add a second row,
// and "k<1>" is stored without escaping.
TEST_P(UserServiceTest, PublishedEventsBecomeHistoryRows) {
  eventmgr::Mgr broker(2);
  user::server::Server server(*svc_, broker);
  event::EventPayload_UserGameExecute payload;
  payload.UserId = 4242;
  payload.ProjectId = 7;
  payload.ProjectName = "p";
  payload.OpResourceType = "白名单";
  payload.OpResourceGroup = "p";
  payload.OpResourceKey = "k<1>";
  payload.Method = "新增";
  // The object's keys come out sorted in DetailInfo.
  payload.SrcDataList = std::vector<reflect::RawJson>{{R"({"b":1,"a":2})"}};
  broker.Publish(event::kEventUserGameExecute, payload);
  broker.PublishRaw(event::kEventUserGameExecute, "{broken");

  user::model::ListUserOpHistoryRsp rsp;
  for (int i = 0; i < 100 && rsp.TotalCount == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    rsp = svc_->ListUserExecHistory(Search(1, 10)).value_or(rsp);
  }
  ASSERT_EQ(rsp.TotalCount, 1);
  const auto& row = rsp.List[0];
  EXPECT_EQ(row.UserId, 4242);
  EXPECT_EQ(row.UserName, "4242");
  EXPECT_EQ(row.OpResourceType, "白名单");
  EXPECT_EQ(row.OpResourceKey, "k<1>");
  EXPECT_EQ(row.Method, "新增");
  EXPECT_EQ(row.DetailInfo, R"({"dst":null,"project_id":7,"project_name":"p","src":[{"a":2,"b":1}]})");
}

}  // namespace
