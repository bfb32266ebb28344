#pragma once
// A user service on a fresh, migrated database with the built-in administrator.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apps/user/model/model.h"
#include "apps/user/service/service.h"
#include "tests/support/db/db_fixture.h"

namespace usertest {

inline constexpr const char* kAdminPass = "ferny@739";
inline constexpr const char* kKey = "brisk_lamp";

class UserServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    dbtest::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db().Migrate({&db::MetaOf<user::model::Character>(), &db::MetaOf<user::model::History>(),
                              &db::MetaOf<user::model::Token>(), &db::MetaOf<user::model::User>()}));
    svc_ = NewService(kAdminPass, kKey);
    ASSERT_TRUE(svc_->EnsureInitDB());
  }

  std::unique_ptr<user::service::UserService> NewService(std::string admin_pass, std::string key) {
    return std::make_unique<user::service::UserService>(db(), user::domain::Settings{admin_pass, key});
  }

  // Creates a group and an operator in it through the resource API; returns the operator id.
  int64_t AddOperator(const std::string& name, const std::string& pass, const std::string& character,
                      int status = 0) {
    if (!character.empty()) {
      // A group that exists already is a duplicate, which is what the caller wants.
      (void)svc_->Domain().Create("character", {{"Name", character}, {"Permissions", {"project:3:ban:get"}}});
    }
    auto u = svc_->Domain().Create("user", {{"UserName", name},
                                            {"NickName", name + "_nick"},
                                            {"UserPass", pass},
                                            {"CharacterName", character},
                                            {"Status", status}});
    EXPECT_TRUE(u.has_value()) << (u ? "" : u.error().Text());
    return u ? (*u)["ID"].get<int64_t>() : 0;
  }

  user::domain::CommonResourceService& domain() { return svc_->Domain(); }
  db::DB& d() { return db(); }

  std::unique_ptr<user::service::UserService> svc_;
};

}  // namespace usertest
