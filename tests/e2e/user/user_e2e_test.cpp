/*
 * End-to-end tests of the program's user API against a fresh database per test. UserE2ETest starts
 * the program with free ports and database settings: mysql flags, or an SQLite file reached by
 * running the program through /bin/sh in the database's directory. Stop kills the program and
 * keeps its output, so tests can search the logs of every run. Call, Login, Auth and AddOperator
 * drive the HTTP API, while Count and db() read and change rows through the test's own connection.
 * The tests cover the administrator made at start-up, login tokens, operator rights, password
 * masking and history paging.
 */
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/reflect/json.h"
#include "lib/tokenlib/tokenlib.h"
#include "tests/support/db/db_fixture.h"
#include "tests/support/proc/http_client.h"
#include "tests/support/proc/process.h"

namespace {

using namespace std::chrono_literals;
using reflect::Json;

// The administrator's password after a start with no admin_init_pass setting, as the first test
// shows.
constexpr const char* kAdminPass = "ferny@739";

// The started program on a fresh database of the test's backend. The test keeps its own
// connection to the same database to look at and change rows.
class UserE2ETest : public dbtest::DbTest {
 protected:
  // The program is killed before the fixture's own teardown runs, so it no longer holds the
  // database then.
  void TearDown() override {
    Stop();
    dbtest::DbTest::TearDown();
  }

  // Starts the program; `env` carries settings that must not appear on a command line.
  void Start(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> extra = {}) {
    // Stopping first means a restart never leaves two programs running, and the earlier run's
    // output is kept in output_.
    Stop();
    api_ = support::FreePort();
    std::vector<std::string> args = {"-api_port",     std::to_string(api_), "-trace_port",
                                     std::to_string(support::FreePort()), "-api_sdk_port",
                                     std::to_string(support::FreePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto& o = tdb().options();
    if (mysql()) {
      for (std::string a : {"-db_type", "mysql", "-db_addr"}) args.push_back(a);
      args.push_back(o.addr);
      for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"-db_name", o.database}, {"-db_user", o.user}, {"-db_pass", o.pass}}) {
        args.push_back(k);
        args.push_back(v);
      }
      proc_ = std::make_unique<support::Process>(args, env);
    } else {
      // The SQLite file is <db_name>.db in the working directory: run where the test's file is.
      args.push_back("-db_name");
      args.push_back(tdb().name());
      // exec replaces the shell with the program, so the signal sent by Stop and the exit status
      // belong to the program itself. Each argument is wrapped in single quotes.
      std::string cmd = "cd '" + tdb().dir() + "' && exec '" + support::ProgramPath() + "'";
      for (const auto& a : args) cmd += " '" + a + "'";
      proc_ = std::make_unique<support::Process>(std::vector<std::string>{"-c", cmd}, env, "/bin/sh");
    }
    // Start fails the test unless the api port accepts connections within 20s; both outputs are
    // shown on failure.
    ASSERT_TRUE(proc_->WaitForPort(api_, 20s)) << proc_->Stdout() << proc_->Stderr();
  }

  void Stop() {
    if (!proc_) return;
    // SIGKILL gives no graceful stop. WaitExit collects the process before its output is appended
    // to output_.
    proc_->Signal(SIGKILL);
    proc_->WaitExit(10s);
    output_ += proc_->Stdout() + proc_->Stderr();
    proc_.reset();
  }

  // Everything the program wrote so far, in every run of this test.
  std::string Output() { return output_ + (proc_ ? proc_->Stdout() + proc_->Stderr() : ""); }

  Json Call(const std::string& method, const std::string& target, const support::Headers& headers = {},
            const std::string& body = {}) {
    auto r = support::HttpRequest(api_, method, target, headers, body);
    // Every request is expected to answer HTTP 200, even a refused one; the outcome is carried in
    // the JSON "code" field. A body that does not parse becomes a null Json.
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.error << r.body;
    auto j = reflect::Parse(r.body);
    return j ? *j : Json(nullptr);
  }
  Json Login(const std::string& user, const std::string& pass) {
    return Call("POST", "/api/user/login", {}, reflect::Dump(Json{{"user", user}, {"password", pass}}));
  }
  static support::Headers Auth(int64_t id, const std::string& token) {
    return {{"UserId", std::to_string(id)}, {"Token", token}};
  }
  static support::Headers Auth(const Json& login) {
    // Reads the user id and token out of a login response.
    return Auth(login["data"]["user_info"]["user_id"].get<int64_t>(), login["data"]["token_info"]["token"]);
  }
  // Creates an operator (and its group) as the administrator; returns its id.
  int64_t AddOperator(const support::Headers& admin, const std::string& name, const std::string& pass,
                      const std::string& group) {
    // The group is created first so the new user can name it in CharacterName. The result is 0
    // when the response has no numeric ID.
    Call("POST", "/api/resource/character", admin, reflect::Dump(Json{{"dto", {{"Name", group}}}}));
    auto r = Call("POST", "/api/resource/user", admin,
                  reflect::Dump(Json{{"dto", {{"UserName", name}, {"NickName", name}, {"UserPass", pass},
                                              {"CharacterName", group}}}}));
    EXPECT_EQ(r["code"], 200) << r.dump();
    return r["data"]["dto"]["ID"].is_number() ? r["data"]["dto"]["ID"].get<int64_t>() : 0;
  }
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto r = db().Query(sql, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    // Gives -1 when the query fails or returns no rows.
    return r && !r->rows.empty() ? r->rows[0][0].AsInt() : -1;
  }

  uint16_t api_ = 0;
  std::unique_ptr<support::Process> proc_;
  std::string output_;
};

// Gives -1 when "code" is missing or not a number, so a null response from Call never matches an
// expected code.
int Code(const Json& j) { return j["code"].is_number() ? j["code"].get<int>() : -1; }

TEST_P(UserE2ETest, AdministratorIsGuaranteedAtEveryStart) {
  Start();
  auto first = Login("admin", kAdminPass);
  ASSERT_EQ(Code(first), 200) << first.dump();
  EXPECT_EQ(first["data"]["user_info"].dump(),
            R"({"user_id":1,"nick_name":"admin","icon":"","character":"admin","permissions":null})");
  EXPECT_EQ(first["data"]["projects"], Json::array());

  // Another admin_init_pass later keeps the stored password.
  Start({{"admin_init_pass", "second-pass"}});
  EXPECT_EQ(Code(Login("admin", kAdminPass)), 200);
  // Code 7 is the answer to a wrong password.
  EXPECT_EQ(Code(Login("admin", "second-pass")), 7);

  // A deleted administrator comes back at the next start with the setting's password, here
  // given on the command line (which the start-up log shows with the value masked).
  ASSERT_TRUE(db().Exec("DELETE FROM `user` WHERE `user_name` = 'admin'"));
  Start({}, {"-admin_init_pass", "second-pass", "-token_hmac_key=brisk_lamp"});
  // The start-up log masks both flag forms: "-name value" and "-name=value".
  EXPECT_NE(Output().find("-admin_init_pass ***"), std::string::npos) << Output();
  EXPECT_NE(Output().find("-token_hmac_key=***"), std::string::npos);
  EXPECT_EQ(Code(Login("admin", "second-pass")), 200);
  EXPECT_EQ(Code(Login("admin", kAdminPass)), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `character` WHERE `name` = 'admin'"), 1);
  // The password given on the command line never appears in any output.
  EXPECT_EQ(Output().find("second-pass"), std::string::npos);
}

TEST_P(UserE2ETest, LoginTokensAreReusedReplacedAndChecked) {
  Start();
  auto a = Login("admin", kAdminPass);
  auto b = Login("admin", kAdminPass);
  ASSERT_EQ(Code(a), 200);
  const std::string token = a["data"]["token_info"]["token"];
  const int64_t expire_at = a["data"]["token_info"]["expire_at"];
  // A second login reuses the stored token, so both responses carry identical token_info.
  EXPECT_EQ(b["data"]["token_info"], a["data"]["token_info"]);

  // The token's segments: header and claims in their order, exp equal to expire_at.
  std::vector<std::string> seg;
  // Splits the token at dots. For example, "a.b.c" gives {"a","b","c"}; substr with npos takes the
  // rest of the string.
  for (size_t start = 0, dot;; start = dot + 1) {
    dot = token.find('.', start);
    seg.push_back(token.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
  }
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_EQ(tokenlib::Base64UrlDecode(seg[0]).value_or(""), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(tokenlib::Base64UrlDecode(seg[1]).value_or(""),
            fmt::format(R"({{"user":"1","iss":"test","exp":{}}})", expire_at));
  // 32 bytes is the length of an HMAC-SHA256 result.
  EXPECT_EQ(tokenlib::Base64UrlDecode(seg[2]).value_or("").size(), 32u);
  // 1296000 seconds is 15 days, so the expiry is about now plus 15 days, within 10 seconds.
  EXPECT_NEAR(static_cast<double>(expire_at), static_cast<double>(std::time(nullptr) + 1296000), 10);

  auto info = Call("GET", "/api/user/info", Auth(1, token));
  EXPECT_EQ(Code(info), 200);
  EXPECT_EQ(info["data"]["token_info"], a["data"]["token_info"]);

  // Header errors and foreign tokens.
  auto admin = Auth(1, token);
  int64_t op3 = AddOperator(admin, "op3", "pw3", "qa");
  int64_t op4 = AddOperator(admin, "op4", "pw4", "qa");
  // op3 gets id 2, the first user after the administrator's id 1.
  ASSERT_EQ(op3, 2);
  auto l3 = Login("op3", "pw3");
  Login("op4", "pw4");
  std::string t3 = l3["data"]["token_info"]["token"];
  // Builds a token with a chosen header, claims and key: base64url header "." base64url claims,
  // then "." and the base64url HMAC-SHA256 of that text.
  auto forge = [](const std::string& header, const std::string& claims, const std::string& key) {
    std::string signing = tokenlib::Base64UrlEncode(header) + "." + tokenlib::Base64UrlEncode(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    return signing + "." + tokenlib::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
  };
  std::string claims = fmt::format(R"({{"user":"{}","iss":"test","exp":{}}})", op3, expire_at);
  struct Case {
    const char* name;
    support::Headers headers;
    int code;
  };
  // Code 4 answers a non-numeric UserId and code 5 answers any token that is refused. Only op3's
  // own token with its own id passes.
  std::vector<Case> cases = {
      {"letters in UserId", {{"UserId", "abc"}, {"Token", t3}}, 4},
      {"no headers", {}, 5},
      {"token of operator 3 with UserId 4", Auth(op4, t3), 5},
      {"alg none", Auth(op3, tokenlib::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                 tokenlib::Base64UrlEncode(claims) + "."), 5},
      {"HS384 header", Auth(op3, forge(R"({"alg":"HS384","typ":"JWT"})", claims, "brisk_lamp")), 5},
      {"another key", Auth(op3, forge(R"({"alg":"HS256","typ":"JWT"})", claims, "other")), 5},
      {"own token", Auth(op3, t3), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Call("GET", "/api/user/info", c.headers)), c.code) << c.name;
  }
  // A path this short still goes through the token check.
  EXPECT_EQ(Code(Call("GET", "/ab", {})), 5) << "short paths are checked";
  // Console paths and any path containing "/login" pass the filter without headers.
  for (const char* path : {"/static/js/app.js", "/console/page", "/api/x/login/y"}) {
    auto r = support::HttpGet(api_, path);
    EXPECT_TRUE(r.status == 200 || r.status == 404) << path << " " << r.status;
    EXPECT_EQ(r.body.find("http请求token不合法"), std::string::npos) << path;
  }

  // An expired stored token is replaced in the same row.
  auto row = [&](int64_t user) {
    auto r = db().Query("SELECT `id`, `created_at` FROM `token` WHERE `user_id` = ?", {user});
    return r ? r->rows : std::vector<std::vector<db::Value>>{};
  };
  auto before = row(1);
  std::this_thread::sleep_for(1100ms);  // tokens issued within one second are identical
  // Setting the stored expiry an hour in the past forces the next login to issue a new token.
  ASSERT_TRUE(db().Exec("UPDATE `token` SET `expire_at` = ? WHERE `user_id` = 1", {utils::Now() - 1h}));
  auto renewed = Login("admin", kAdminPass);
  ASSERT_EQ(Code(renewed), 200);
  EXPECT_NE(renewed["data"]["token_info"]["token"], token);
  EXPECT_EQ(Code(Call("GET", "/api/user/info", Auth(1, token))), 5) << "the replaced token";
  // The same id and created_at show that the token was replaced in its existing row, not added as
  // a new row.
  EXPECT_EQ(row(1), before);

  // A changed key refuses every issued token; the next login issues a new one in the same row.
  std::this_thread::sleep_for(1100ms);
  // The new key is passed through the environment. The sleep above makes the token issued next
  // differ from the last one.
  Start({{"token_hmac_key", "new-key"}});
  EXPECT_EQ(Code(Call("GET", "/api/user/info", Auth(renewed))), 5);
  auto rekeyed = Login("admin", kAdminPass);
  ASSERT_EQ(Code(rekeyed), 200);
  EXPECT_NE(rekeyed["data"]["token_info"]["token"], renewed["data"]["token_info"]["token"]);
  EXPECT_EQ(Code(Call("GET", "/api/user/info", Auth(rekeyed))), 200);
  EXPECT_EQ(row(1), before);
  // One token row each for the administrator, op3 and op4.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `token`"), 3);
}

TEST_P(UserE2ETest, OperatorRightsAndPasswordMasking) {
  Start();
  auto admin = Auth(Login("admin", kAdminPass));
  const std::string pass = "Op-Secret-1";
  int64_t op = AddOperator(admin, "op", pass, "qa");
  auto op_login = Login("op", pass);
  ASSERT_EQ(Code(op_login), 200);
  auto op_headers = Auth(op_login);
  EXPECT_EQ(Code(Call("GET", "/api/user/info", op_headers)), 200);

  // Not an administrator: code 8 on the resource and history routes.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/resource/user?page_no=1&page_len=10"},
           {"POST", "/api/resource/user"},
           {"PUT", "/api/resource/character"},
           {"DELETE", "/api/resource/user"},
           {"GET", "/api/user/history?pageNo=1&pageLen=10"}}) {
    // A body is sent only with non-GET methods.
    EXPECT_EQ(Code(Call(method, target, op_headers, method == "GET" ? "" : R"({"dto":{"UserName":"x"},"id":1})")),
              8)
        << method << " " << target;
  }
  // Only the administrator and op exist: the refused POST stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user`"), 2);

  // The administrator's view: the password is "***" everywhere.
  auto list = Call("GET", "/api/resource/user?page_no=1&page_len=10", admin);
  ASSERT_EQ(Code(list), 200);
  EXPECT_EQ(list["data"]["total_count"], 2);
  ASSERT_EQ(list["data"]["rows"].size(), 1u);
  EXPECT_EQ(list["data"]["rows"][0]["UserPass"], "***");
  auto edited = Call("PUT", "/api/resource/user", admin,
                     reflect::Dump(Json{{"dto", {{"ID", op}, {"UserPass", pass + "-2"}, {"Status", 1}}}}));
  ASSERT_EQ(Code(edited), 200);
  EXPECT_EQ(edited["data"]["dto"]["UserPass"], "***");

  // Disabled: code 8 at login, code 5 with the old token.
  EXPECT_EQ(Code(Login("op", pass + "-2")), 8);
  EXPECT_EQ(Code(Call("GET", "/api/user/info", op_headers)), 5);

  // Refused requests store nothing.
  std::string too_long(73, 'L');
  struct Case {
    const char* name;
    std::string method, target, body;
    int code;
  };
  std::vector<Case> refused = {
      {"no dto", "POST", "/api/resource/user", R"({"x":1})", 9},
      {"dto not an object", "POST", "/api/resource/user", R"({"dto":[1]})", 9},
      {"UserPass a number", "POST", "/api/resource/user", R"({"dto":{"UserName":"n","NickName":"n","UserPass":5}})", 9},
      {"UserPass too long", "POST", "/api/resource/user",
       R"({"dto":{"UserName":"n","NickName":"n","UserPass":")" + too_long + R"("}})", 9},
      {"edit without dto", "PUT", "/api/resource/user", R"({})", 9},
      {"edit with a number", "PUT", "/api/resource/user", fmt::format(R"({{"dto":{{"ID":{},"UserPass":7}}}})", op), 9},
      {"unknown resource", "POST", "/api/resource/foo", R"({"dto":{"Name":"n"}})", 1},
      {"unknown resource list", "GET", "/api/resource/foo?page_no=1&page_len=10", "", 1},
  };
  for (const auto& c : refused) {
    auto r = Call(c.method, c.target, admin, c.body);
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << r.dump();
    // Code 1 answers an unknown resource, and detail_msg names it.
    if (c.code == 1) {
      EXPECT_EQ(r["detail_msg"], "not found Resource:foo");
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user`"), 2);
  // Only op has status 1: the refused edits changed nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user` WHERE `status` = 1"), 1);

  // No password, hash or token text in anything the program wrote.
  auto hashes = db().Query("SELECT `user_pass` FROM `user`");
  auto tokens = db().Query("SELECT `token` FROM `token`");
  ASSERT_TRUE(hashes && tokens);
  std::string out = Output();
  EXPECT_NE(out.find("/api/resource/user"), std::string::npos) << "the requests were logged";
  // "$2b$" also catches any text shaped like a bcrypt hash, besides the stored hashes added below.
  std::vector<std::string> secrets = {pass, pass + "-2", kAdminPass, too_long, "$2b$"};
  for (auto& r : hashes->rows) secrets.push_back(r[0].AsText());
  for (auto& r : tokens->rows) secrets.push_back(r[0].AsText());
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "output carries " << s;
}

TEST_P(UserE2ETest, HistorySearchPaging) {
  Start();
  auto admin = Auth(Login("admin", kAdminPass));
  for (int i = 0; i < 3; ++i) {
    // Three rows, created 10, 9 and 8 seconds ago. The first is by user 1 under a stale name; the
    // other two are by the unknown user 4242.
    ASSERT_TRUE(db().Exec(
        "INSERT INTO `history` (`user_id`, `user_name`, `op_resource_type`, `op_resource_group`, `op_resource_key`, "
        "`method`, `detail_info`, `created_at`) VALUES (?, ?, 't', 'g', 'k', 'm', '{}', ?)",
        {i == 0 ? 1 : 4242, i == 0 ? "stale-name" : "4242", utils::Now() - std::chrono::seconds(10 - i)}));
  }
  auto page = Call("GET", "/api/user/history?pageNo=1&pageLen=1000", admin);
  ASSERT_EQ(Code(page), 200) << page.dump();
  EXPECT_EQ(page["data"]["totalCount"], 3);
  ASSERT_EQ(page["data"]["list"].size(), 3u);
  // The list is newest first, so index 2 is user 1's row, shown with the user's current name. The
  // unknown user keeps the name stored in the row.
  EXPECT_EQ(page["data"]["list"][2]["userName"], "admin") << "current name of a known operator";
  EXPECT_EQ(page["data"]["list"][0]["userName"], "4242");
  // createdAt is a seconds-precision timestamp of 19 characters.
  EXPECT_EQ(page["data"]["list"][0]["createdAt"].get<std::string>().size(), 19u);

  // pageLen must be 1 to 1000 and pageNo at least 1; other values give code 9.
  for (const char* q : {"pageNo=1&pageLen=1001", "pageNo=1&pageLen=0", "pageNo=0&pageLen=10"}) {
    EXPECT_EQ(Code(Call("GET", std::string("/api/user/history?") + q, admin)), 9) << q;
  }
  auto filtered = Call("GET", "/api/user/history?pageNo=1&pageLen=10&userId=4242&method=m", admin);
  // Only user 4242's two rows match both filters.
  EXPECT_EQ(filtered["data"]["totalCount"], 2);
  auto beyond = Call("GET", "/api/user/history?pageNo=5&pageLen=10", admin);
  // A page past the end is an empty list, while totalCount still counts every row.
  EXPECT_EQ(beyond["data"]["list"], Json::array());
  EXPECT_EQ(beyond["data"]["totalCount"], 3);
}

DBTEST_INSTANTIATE(UserE2ETest);

}  // namespace
