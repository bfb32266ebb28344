#pragma once
// The user application's tables: operators, permission groups, login tokens, history.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/db/model.h"
#include "internal/errcode/errcode.h"
#include "internal/model/dto/dto.h"
#include "internal/resource/model.h"
#include "lib/reflect/reflect.h"
#include "lib/utils/time.h"

namespace user::model {

inline constexpr int kStatusActive = 0;
inline constexpr int kStatusDisabled = 1;

// One operator. UserPass holds the bcrypt text, never a password.
struct User {
  int ID = 0;
  std::string UserName;
  std::string NickName;
  std::string UserPass;
  std::string CharacterName;
  int Status = kStatusActive;
  utils::Time CreatedAt{};
};
REFLECT_RECORD(User,
    RF(ID, R"t(gorm:"primaryKey" readonly:"true")t"),
    RF(UserName, R"t(gorm:"type:varchar(255);uniqueIndex" name:"账号名" required:"true" uneditable:"true")t"),
    RF(NickName, R"t(gorm:"type:varchar(255);uniqueIndex" name:"昵称" required:"true")t"),
    RF(UserPass, R"t(gorm:"type:varchar(255)" name:"密码" required:"true")t"),
    RF(CharacterName, R"t(gorm:"type:varchar(255)" name:"角色组" choices:"GetCharChoices")t"),
    RF(Status, R"t(gorm:"type:int(1);default:0" choices:"GetStatusChoices")t"),
    RF(CreatedAt, R"t(readonly:"true")t"))
inline const char* TableName(const User*) { return "user"; }

// One permission group; the group named "admin" holds every right.
struct Character {
  int ID = 0;
  std::string Name;
  std::vector<std::string> Permissions;
  utils::Time CreatedAt{};
};
REFLECT_RECORD(Character,
    RF(ID, R"t(gorm:"primaryKey" readonly:"true")t"),
    RF(Name, R"t(gorm:"type:varchar(255);uniqueIndex" name:"角色名" desc:"区别一组用户的名字，例如qa、策划、运营" required:"true" uneditable:"true")t"),
    RF(Permissions, R"t(gorm:"type:json" name:"权限列表" type:"Permissions")t"),
    RF(CreatedAt, R"t(readonly:"true")t"))
inline const char* TableName(const Character*) { return "character"; }

// The current login token of one operator (one row per operator).
struct Token {
  int ID = 0;
  std::string Token;
  int64_t UserId = 0;
  utils::Time ExpireAt{};
  utils::Time CreatedAt{};
};
REFLECT_RECORD(Token,
    RF(ID, R"t(gorm:"primaryKey" readonly:"true")t"),
    RF(Token, R"t(gorm:"type:varchar(256);index" required:"true")t"),
    RF(UserId, R"t(gorm:"type:int(20);uniqueIndex:idx_token_user_id" name:"用户id" readonly:"true")t"),
    RF(ExpireAt, R"t(name:"到期时间" readonly:"true")t"),
    RF(CreatedAt, R"t(readonly:"true")t"))
inline const char* TableName(const Token*) { return "token"; }

// One audited operator action.
struct History {
  int ID = 0;
  int64_t UserId = 0;
  std::string UserName;
  std::string OpResourceType;
  std::string OpResourceGroup;
  std::string OpResourceKey;
  std::string Method;
  std::string DetailInfo;
  utils::Time CreatedAt{};
};
REFLECT_RECORD(History,
    RF(ID, R"t(gorm:"primaryKey" readonly:"true")t"),
    RF(UserId, R"t(gorm:"index")t"),
    RF(UserName, R"t(gorm:"index")t"),
    RF(OpResourceType, R"t(gorm:"type:varchar(100);index")t"),
    RF(OpResourceGroup, R"t(gorm:"type:varchar(100);index")t"),
    RF(OpResourceKey, R"t(gorm:"type:varchar(100);index")t"),
    RF(Method, R"t(gorm:"type:varchar(100);index")t"),
    RF(DetailInfo, R"t(gorm:"type:longtext")t"),
    RF(CreatedAt))
inline const char* TableName(const History*) { return "history"; }

// Choice lists of the operator fields.
resource::Choices GetStatusChoices();
// "空" (no group), then every group name in the database's order; a read failure is
// logged and gives the groups read so far.
resource::Choices GetCharChoices();

RESOURCE_CHOICES(User, {"GetCharChoices", GetCharChoices}, {"GetStatusChoices", GetStatusChoices})

// "%+v" of an operator with UserPass shown as "***".
std::string SprintUser(const User& u);

// Adds the four tables to the storage registry in their migration order, once (later calls
// do nothing). Called at start, after the game tables are registered.
void RegisterTableModels();

}  // namespace user::model

// "{:+}" of an operator never shows the stored hash.
template <>
struct fmt::formatter<user::model::User> : fmt::formatter<std::string_view> {
  bool plus = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      plus = true;
      ++it;
    }
    return it;
  }
  auto format(const user::model::User& u, format_context& ctx) const {
    user::model::User masked = u;
    masked.UserPass = "***";
    std::string s = ::reflect::Sprint(masked, plus);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
