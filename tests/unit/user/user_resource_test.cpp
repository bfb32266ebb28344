/*
 * Tests the generic resource API of the user service for users and characters: create, edit and
 * delete through Domain(), and listing through CommonList. Passwords are stored as bcrypt hashes
 * and shown as "***". Invalid input is refused with code 9 before anything is written, and an
 * unknown resource gives code 1. Raw SQL reads of row counts and stored hashes confirm that
 * failures change nothing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/passlib/passlib.h"
#include "lib/reflect/json.h"
#include "tests/unit/user/fixture.h"

namespace {

using reflect::Json;
using usertest::UserServiceTest;

int Code(const errcode::Error& e) { return e.HasCode() ? e.code() : 1; }

// Returns empty when there is no row or more than one, so a comparison with a real hash fails.
std::string StoredHash(db::DB& d, const std::string& name) {
  auto r = d.Query("SELECT `user_pass` FROM `user` WHERE `user_name` = ?", {name});
  return r && r->rows.size() == 1 ? r->rows[0][0].AsText() : std::string();
}

// Returns -1 if the query fails, which no real count can equal.
int64_t Rows(db::DB& d, const char* table) {
  auto r = d.Query(std::string("SELECT COUNT(*) FROM `") + table + "`");
  return r && !r->rows.empty() ? r->rows[0][0].AsInt() : -1;
}

dto::CommonListReq Page(int no, int len, std::string where = {}) {
  dto::CommonListReq req;
  req.PageNo = no;
  req.PageLen = len;
  req.WhereConditions = std::move(where);
  return req;
}

// The stored hash is 60 characters with the "$2b$10$" prefix, and the unknown field "X" is
// ignored. The list counts the hidden administrator, so the total is 2, yet it returns only op's
// row. Duplicates fail with kDBError, and no hash text appears in the error.
TEST_P(UserServiceTest, CreateHashesAndMasksThePassword) {
  auto created = domain().Create(
      "user", {{"UserName", "op"}, {"NickName", "n"}, {"UserPass", "s3cret"}, {"CharacterName", "admin"}, {"X", 1}});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ((*created)["UserPass"], "***");
  EXPECT_GT((*created)["ID"].get<int64_t>(), 1);
  std::string hash = StoredHash(d(), "op");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(hash.starts_with("$2b$10$"));
  EXPECT_TRUE(passlib::Verify(hash, "s3cret"));
  EXPECT_TRUE(svc_->Login("op", "s3cret").has_value());

  auto list = svc_->CommonList("user", Page(1, 10));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->TotalCount, 2) << "the hidden administrator is counted";
  ASSERT_EQ(list->Rows.size(), 1u);
  auto row = reflect::Parse(list->Rows[0].text).value();
  EXPECT_EQ(row["UserName"], "op");
  EXPECT_EQ(row["UserPass"], "***");
  EXPECT_EQ(list->Rows[0].text.find("$2"), std::string::npos);

  // Duplicate user name or nick name: code 2, nothing changes.
  for (const Json& dup : {Json{{"UserName", "op"}, {"NickName", "other"}, {"UserPass", "x"}},
                          Json{{"UserName", "other"}, {"NickName", "n"}, {"UserPass", "x"}}}) {
    auto r = domain().Create("user", dup);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), errcode::kDBError);
    EXPECT_EQ(r.error().Text().find("$2"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(Rows(d(), "user"), 2);
}

// UserPass must be a string of at most 72 bytes with no NUL byte, and too_long is 73. Every
// refusal leaves only the administrator row. An unknown resource gives code 1 for list, edit and
// delete alike.
TEST_P(UserServiceTest, BadPasswordsAndUnknownResourcesStoreNothing) {
  std::string too_long(73, 'p');
  struct Case {
    const char* name;
    std::string resource;
    Json values;
    int code;
  };
  std::vector<Case> cases = {
      {"number", "user", {{"UserName", "a"}, {"NickName", "a"}, {"UserPass", 123}}, 9},
      {"null", "user", {{"UserName", "b"}, {"NickName", "b"}, {"UserPass", nullptr}}, 9},
      {"object", "user", {{"UserName", "c"}, {"NickName", "c"}, {"UserPass", {{"p", "x"}}}}, 9},
      {"73 bytes", "user", {{"UserName", "d"}, {"NickName", "d"}, {"UserPass", too_long}}, 9},
      {"NUL byte", "user", {{"UserName", "e"}, {"NickName", "e"}, {"UserPass", std::string("a\0b", 3)}}, 9},
      {"not an object", "user", Json::array({1, 2}), 9},
      {"unknown resource", "foo", {{"UserName", "f"}, {"NickName", "f"}, {"UserPass", "x"}}, 1},
  };
  for (const auto& c : cases) {
    auto r = domain().Create(c.resource, c.values);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(Code(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().Text().find(too_long), std::string::npos) << c.name;
  }
  EXPECT_EQ(Rows(d(), "user"), 1);

  auto unknown = svc_->CommonList("foo", Page(1, 10));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(Code(unknown.error()), 1);
  EXPECT_EQ(unknown.error().msg(), "not found Resource:foo");
  EXPECT_EQ(Code(domain().Edit("foo", {{"ID", 1}}).error()), 1);
  EXPECT_EQ(Code(domain().Delete("foo", 1).error()), 1);

  // Edits: the same refusals, and the stored hash stays.
  auto admin = svc_->Login("admin", usertest::kAdminPass).value();
  std::string before = StoredHash(d(), "admin");
  // Edits apply the same password checks and leave the stored hash untouched.
  for (const Json& bad : {Json(123), Json(nullptr), Json(too_long)}) {
    auto st = domain().Edit("user", {{"ID", admin.UserInfo.UserId}, {"UserPass", bad}});
    ASSERT_FALSE(st.has_value()) << bad.dump();
    EXPECT_EQ(Code(st.error()), 9);
  }
  EXPECT_EQ(StoredHash(d(), "admin"), before);

  // WhereConditions is JSON text. Unparseable text gives code 9 with the input quoted in the
  // message.
  auto bad_where = svc_->CommonList("user", Page(1, 10, "{not json"));
  ASSERT_FALSE(bad_where.has_value());
  EXPECT_EQ(Code(bad_where.error()), 9);
  EXPECT_TRUE(bad_where.error().msg().starts_with("unmarshal list condition:{not json error:"));
}

// An edit writes only the keys it is given. "***", the masked value that the list returns, keeps
// the stored hash, so echoing a listed row back does not overwrite the password. The operator is
// created with status 1 and can log in once the status is set back to 0.
TEST_P(UserServiceTest, EditWritesOnlyThePresentFields) {
  int64_t id = AddOperator("op", "first", "qa", 1);
  std::string hash = StoredHash(d(), "op");

  ASSERT_TRUE(domain().Edit("user", {{"ID", id}, {"UserPass", "***"}, {"NickName", "renamed"}}));
  EXPECT_EQ(StoredHash(d(), "op"), hash) << "\"***\" keeps the stored hash";
  ASSERT_TRUE(domain().Edit("user", {{"ID", id}, {"Status", 0}, {"CharacterName", "qa"}}));
  EXPECT_TRUE(svc_->Login("op", "first").has_value()) << "status back to 0 and the password unchanged";

  ASSERT_TRUE(domain().Edit("user", {{"ID", id}, {"UserPass", "second"}}));
  EXPECT_FALSE(svc_->Login("op", "first").has_value());
  EXPECT_TRUE(svc_->Login("op", "second").has_value());

  auto r = d().Query("SELECT `nick_name`, `status`, `character_name` FROM `user` WHERE `id` = ?", {id});
  ASSERT_TRUE(r && r->rows.size() == 1);
  EXPECT_EQ(r->rows[0][0].AsText(), "renamed");
  EXPECT_EQ(r->rows[0][1].AsInt(), 0);
  EXPECT_EQ(r->rows[0][2].AsText(), "qa");

  ASSERT_TRUE(domain().Edit("user", {{"ID", id}, {"CharacterName", ""}}));
  // Clearing the group makes login fail with code 7.
  EXPECT_EQ(Code(svc_->Login("op", "second").error()), 7) << "the empty group \"空\" means no operator";

  // A missing id is a successful no-op for both edit and delete. Two rows remain: the
  // administrator and op.
  EXPECT_TRUE(domain().Edit("user", {{"ID", 999}, {"NickName", "ghost"}})) << "no row: no effect";
  EXPECT_TRUE(domain().Delete("user", 999)) << "deleting a missing id succeeds";
  EXPECT_EQ(Rows(d(), "user"), 2);
}

// The character list hides the administrator group just as the user list hides the administrator:
// total 2, one row. The user fields offer an empty-value choice, then the groups by name, and
// Status offers 0 and 1.
TEST_P(UserServiceTest, GroupListAndChoices) {
  AddOperator("op", "pw", "qa");
  auto list = svc_->CommonList("character", Page(1, 10));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->TotalCount, 2);
  ASSERT_EQ(list->Rows.size(), 1u);
  auto row = reflect::Parse(list->Rows[0].text).value();
  EXPECT_EQ(row["Name"], "qa");
  EXPECT_EQ(row["Permissions"], Json::array({"project:3:ban:get"}));
  EXPECT_EQ(reflect::Marshal(list->ItemBags), "null");

  auto users = svc_->CommonList("user", Page(1, 10));
  ASSERT_TRUE(users.has_value());
  std::string choices;
  for (const auto& f : users->FieldsDesc) {
    if (f.Key == "CharacterName" || f.Key == "Status") choices += f.Key + reflect::Marshal(f.Choices);
  }
  EXPECT_EQ(choices,
            R"(CharacterName[{"desc":"空","value":"","type":0},{"desc":"admin","value":"admin","type":0},)"
            R"({"desc":"qa","value":"qa","type":0}])"
            R"(Status[{"desc":"正常","value":0,"type":0},{"desc":"停用","value":1,"type":0}])");

  auto bad_page = svc_->CommonList("user", Page(0, 10));
  ASSERT_FALSE(bad_page.has_value());
  EXPECT_EQ(Code(bad_page.error()), 9);
}

}  // namespace
