/*
 * Tests the user service against a real database through the UserServiceTest fixture. The fixture
 * supplies the service under test, a factory for second services with other settings, raw database
 * access through d(), and a domain layer for creating, editing and deleting records. Each test
 * drives the service's public calls: EnsureInitDB, Login, CheckToken, Auth and GetUserInfo. It
 * then checks both the returned value and the raw table rows, so side effects such as a reused
 * token row or a kept group are pinned down. The suite is instantiated through DBTEST_INSTANTIATE
 * at the end.
 */
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/passlib/passlib.h"
#include "lib/reflect/json.h"
#include "lib/tokenlib/tokenlib.h"
#include "lib/xlog/xlog.h"
#include "tests/unit/user/fixture.h"

namespace {

using usertest::kAdminPass;
using usertest::UserServiceTest;
using namespace std::chrono_literals;

// An error without a code reads as 1, so comparing it against a real code fails visibly and never
// reads an absent value.
int Code(const errcode::Error& e) { return e.HasCode() ? e.code() : 1; }

// Counts a table's rows with a raw query. It is only called here with fixed literal table names,
// which are spliced between backticks.
int64_t Rows(db::DB& d, const char* table) {
  auto r = d.Query(std::string("SELECT COUNT(*) FROM `") + table + "`");
  // -1 stands for a failed query or an empty result, so it never matches an expected count.
  return r && !r->rows.empty() ? r->rows[0][0].AsInt() : -1;
}

// The first login returns the admin group with no projects. Rerunning EnsureInitDB from a service
// configured with another password keeps the stored password. After the admin user row is deleted,
// EnsureInitDB recreates the user with the configured password and reuses the existing group row.
TEST_P(UserServiceTest, AdminBootstrapKeepsOrRecreatesTheAdministrator) {
  auto login = svc_->Login("admin", kAdminPass);
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  EXPECT_EQ(login->UserInfo.Character, "admin");
  // An empty project list marshals as [], not null.
  EXPECT_EQ(reflect::Marshal(login->Projects), "[]");
  int64_t admin_id = login->UserInfo.UserId;

  // Another start with another setting keeps the stored password.
  auto other = NewService("other-pass", usertest::kKey);
  ASSERT_TRUE(other->EnsureInitDB());
  EXPECT_TRUE(other->Login("admin", kAdminPass).has_value());
  EXPECT_EQ(Code(other->Login("admin", "other-pass").error()), errcode::kUserOrPassInvalid);

  // A deleted administrator comes back with the setting's password; its group is kept.
  auto group_before = d().Query("SELECT `id`, `created_at` FROM `character` WHERE `name` = 'admin'");
  ASSERT_TRUE(domain().Delete("user", admin_id));
  ASSERT_TRUE(other->EnsureInitDB());
  EXPECT_TRUE(other->Login("admin", "other-pass").has_value());
  EXPECT_FALSE(other->Login("admin", kAdminPass).has_value());
  auto group_after = d().Query("SELECT `id`, `created_at` FROM `character` WHERE `name` = 'admin'");
  ASSERT_TRUE(group_before && group_after);
  // The same id and created_at before and after show the group row was kept, not deleted and
  // recreated.
  EXPECT_EQ(group_before->rows, group_after->rows);
  EXPECT_EQ(Rows(d(), "character"), 1);
}

// Another user already holds the nick name "admin". Bootstrap still reports success, but no
// administrator is created, and the only user row is the one made here.
TEST_P(UserServiceTest, AdminNickNameTakenLeavesNoAdministrator) {
  auto admin = svc_->Login("admin", kAdminPass);
  ASSERT_TRUE(admin.has_value());
  ASSERT_TRUE(domain().Delete("user", admin->UserInfo.UserId));
  auto other = domain().Create("user", {{"UserName", "someone"}, {"NickName", "admin"}, {"UserPass", "pw"},
                                        {"CharacterName", "admin"}});
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(svc_->EnsureInitDB()) << "a duplicate is not an error";
  EXPECT_EQ(Code(svc_->Login("admin", kAdminPass).error()), errcode::kUserOrPassInvalid);
  EXPECT_EQ(Rows(d(), "user"), 1);
}

// An operator whose group name is empty, or whose group has been deleted, is invisible to
// GetUserById. Such an operator is refused at login with the same code as a wrong password.
TEST_P(UserServiceTest, OperatorWithoutExistingGroupIsNotFound) {
  int64_t nogroup = AddOperator("nogroup", "pw1", "");
  int64_t qa = AddOperator("qa1", "pw2", "qa");
  ASSERT_TRUE(domain().GetUserById(qa).value().has_value());
  EXPECT_FALSE(domain().GetUserById(nogroup).value().has_value());
  EXPECT_EQ(Code(svc_->Login("nogroup", "pw1").error()), errcode::kUserOrPassInvalid);

  auto qa_group = d().Query("SELECT `id` FROM `character` WHERE `name` = 'qa'");
  ASSERT_TRUE(qa_group && qa_group->rows.size() == 1);
  ASSERT_TRUE(domain().Delete("character", qa_group->rows[0][0].AsInt()));
  EXPECT_FALSE(domain().GetUserById(qa).value().has_value());
  EXPECT_EQ(Code(svc_->Login("qa1", "pw2").error()), errcode::kUserOrPassInvalid);
}

TEST_P(UserServiceTest, LoginRefusals) {
  AddOperator("active", "right", "qa");
  AddOperator("off", "right", "qa", 1);
  struct Case {
    std::string user, pass;
    int code;
  };
  // An unknown user, a wrong, empty or over-long password, and a wrong password for the operator
  // added with the extra argument 1 all give code 7. Only the right password for that operator
  // gives 8. The over-long case is the right password followed by 80 more characters, and it is
  // refused too.
  for (const auto& c : std::vector<Case>{{"nobody", "right", 7},
                                         {"active", "wrong", 7},
                                         {"active", "", 7},
                                         {"active", "right" + std::string(80, 'x'), 7},
                                         {"off", "wrong", 7},
                                         {"off", "right", 8}}) {
    auto r = svc_->Login(c.user, c.pass);
    ASSERT_FALSE(r.has_value()) << c.user << "/" << c.pass;
    EXPECT_EQ(Code(r.error()), c.code) << c.user << "/" << c.pass;
    if (c.code == 7) {
      // Credential refusals carry an empty detail message.
      EXPECT_EQ(r.error().msg(), "");
    }
  }
  auto ok = svc_->Login("active", "right");
  ASSERT_TRUE(ok.has_value());
  // UserInfo marshals with snake_case keys and permissions as null. The nick name comes from the
  // fixture's naming of the operator.
  EXPECT_EQ(reflect::Marshal(ok->UserInfo),
            fmt::format(R"({{"user_id":{},"nick_name":"active_nick","icon":"","character":"qa","permissions":null}})",
                        ok->UserInfo.UserId));
}

// Two logins in a row return the same token and expiry. The token is replaced once it has expired,
// or once it no longer verifies under the current key. Both replacements rewrite the one existing
// row.
TEST_P(UserServiceTest, TokenIsReusedThenReplacedInTheSameRow) {
  int64_t id = AddOperator("op", "pw", "qa");
  auto first = svc_->Login("op", "pw");
  auto second = svc_->Login("op", "pw");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->TokenInfo.Token, second->TokenInfo.Token);
  EXPECT_EQ(first->TokenInfo.ExpireAt, second->TokenInfo.ExpireAt);
  // The expiry is 15 days ahead, allowing 5 seconds of drift.
  EXPECT_NEAR(static_cast<double>(first->TokenInfo.ExpireAt),
              static_cast<double>(utils::UnixSeconds(utils::Now()) + 15 * 24 * 3600), 5);
  auto row_before = d().Query("SELECT `id`, `created_at` FROM `token` WHERE `user_id` = ?", {id});
  ASSERT_TRUE(row_before && row_before->rows.size() == 1);

  // An expired row is replaced in place. Tokens of one operator issued within the same
  // second are identical, so let the clock move on first.
  std::this_thread::sleep_for(1100ms);
  // Backdating expire_at by an hour makes the stored token expired without creating a new row.
  ASSERT_TRUE(d().Exec("UPDATE `token` SET `expire_at` = ? WHERE `user_id` = ?", {utils::Now() - 1h, id}));
  auto third = svc_->Login("op", "pw");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->TokenInfo.Token, first->TokenInfo.Token);
  EXPECT_GT(third->TokenInfo.ExpireAt, first->TokenInfo.ExpireAt);

  // A token that no longer verifies under the current key is replaced too.
  std::this_thread::sleep_for(1100ms);
  // A service built with another key cannot verify the stored token, so it issues a new one that
  // verifies under the new key.
  auto rekeyed = NewService(kAdminPass, "another_key");
  auto fourth = rekeyed->Login("op", "pw");
  ASSERT_TRUE(fourth.has_value());
  EXPECT_NE(fourth->TokenInfo.Token, third->TokenInfo.Token);
  EXPECT_TRUE(tokenlib::ValidToken("another_key", fourth->TokenInfo.Token, id));

  auto row_after = d().Query("SELECT `id`, `created_at` FROM `token` WHERE `user_id` = ?", {id});
  ASSERT_TRUE(row_after);
  // The row id and created_at are unchanged, and only one token row exists, so both replacements
  // were updates in place.
  EXPECT_EQ(row_before->rows, row_after->rows) << "same row id and created_at";
  EXPECT_EQ(Rows(d(), "token"), 1);
}

// CheckToken and Auth accept only the token stored for that operator while the operator is active.
// Every refusal uses the same token-invalid code.
TEST_P(UserServiceTest, CheckTokenAndAuth) {
  int64_t op = AddOperator("op", "pw", "qa");
  int64_t other = AddOperator("other", "pw", "qa");
  auto login = svc_->Login("op", "pw");
  auto other_login = svc_->Login("other", "pw");
  ASSERT_TRUE(login && other_login);
  const std::string token = login->TokenInfo.Token;
  EXPECT_TRUE(svc_->CheckToken(token, op));

  // Auth is given the token, the user id and an empty third field. UserName in the result carries
  // the nick name, and the permissions list holds the group's one entry.
  auto auth = svc_->Auth(nullptr, {token, op, ""});
  ASSERT_TRUE(auth.has_value()) << auth.error().Text();
  EXPECT_EQ(reflect::Marshal(auth->User),
            fmt::format(R"({{"UserId":{},"UserName":"op_nick","NickName":"op_nick","Icon":"","Character":"qa",)"
                        R"("Permissions":["project:3:ban:get"]}})",
                        op));
  EXPECT_EQ(auth->Token.Token, token);
  EXPECT_EQ(auth->Token.ExpireAt, login->TokenInfo.ExpireAt);

  // This token is freshly signed with the same key for the same operator but differs from the
  // stored one. Its refusal below shows the stored token, not the signature alone, decides.
  auto stale = tokenlib::GenToken(usertest::kKey, op, 3600s, utils::Now() - 1s).value();
  struct Case {
    const char* name;
    std::string token;
    int64_t user;
  };
  std::vector<Case> refused = {
      {"token of another operator", other_login->TokenInfo.Token, op},
      {"own token under another id", token, other},
      {"empty", "", op},
      {"no such operator", token, 999},
      {"valid signature but not the stored token", stale, op},
      {"garbage", "a.b.c", op},
  };
  // Each refused case is checked against both entry points so they stay consistent.
  for (const auto& c : refused) {
    auto st = svc_->CheckToken(c.token, c.user);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(Code(st.error()), errcode::kTokenInvalid) << c.name;
    auto a = svc_->Auth(nullptr, {c.token, c.user, ""});
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(Code(a.error()), errcode::kTokenInvalid) << c.name;
  }

  // Disabled or deleted: the old token no longer passes.
  ASSERT_TRUE(domain().Edit("user", {{"ID", op}, {"Status", 1}}));
  EXPECT_EQ(Code(svc_->CheckToken(token, op).error()), errcode::kTokenInvalid);
  ASSERT_TRUE(domain().Edit("user", {{"ID", op}, {"Status", 0}}));
  EXPECT_TRUE(svc_->CheckToken(token, op));
  ASSERT_TRUE(domain().Delete("user", op));
  EXPECT_EQ(Code(svc_->CheckToken(token, op).error()), errcode::kTokenInvalid);
  // The two rows are the deleted operator's and the other operator's.
  EXPECT_EQ(Rows(d(), "token"), 2) << "deleting an operator keeps its token row";
}

// GetUserInfo returns token-invalid for an existing operator who has no token row yet. It returns
// not-logged-in for an unknown id. Each carries its own message text.
TEST_P(UserServiceTest, ProfileErrors) {
  int64_t op = AddOperator("op", "pw", "qa");
  auto no_token = svc_->GetUserInfo(op);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(Code(no_token.error()), errcode::kTokenInvalid);
  EXPECT_EQ(no_token.error().msg(), fmt::format("user {} token not found", op));
  auto missing = svc_->GetUserInfo(4242);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Code(missing.error()), errcode::kNotLogin);
  EXPECT_EQ(missing.error().msg(), "not found user by id:4242");
}

DBTEST_INSTANTIATE(UserServiceTest);

}  // namespace
