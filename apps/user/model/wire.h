/*
 * Declares the JSON shapes that the login, profile and history routes read and write. Each
 * reflection entry maps a member to its json key, and the history request also maps to form keys,
 * so it can be filled from a query string. LoginRsp nests UserInfo, TokenInfo and the game project
 * list. ListUserOpHistoryRsp pairs one page of entries with the count reported by the history
 * store.
 */
#pragma once
// Wire records of the login, profile and history routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/game/api/api.h"
#include "lib/reflect/reflect.h"

namespace user::model {

struct LoginReq {
  std::string User;
  std::string Password;
};
REFLECT_RECORD(LoginReq,
    RF(User, R"(json:"user")"),
    RF(Password, R"(json:"password")"))

struct UserInfo {
  int64_t UserId = 0;
  std::string NickName;
  std::string Icon;
  std::string Character;
  std::optional<std::vector<std::string>> Permissions;  // null in login and profile answers
};
REFLECT_RECORD(UserInfo,
    RF(UserId, R"(json:"user_id")"),
    RF(NickName, R"(json:"nick_name")"),
    RF(Icon, R"(json:"icon")"),
    RF(Character, R"(json:"character")"),
    RF(Permissions, R"(json:"permissions")"))

struct TokenInfo {
  std::string Token;
  int64_t ExpireAt = 0;  // seconds since the Unix epoch
};
REFLECT_RECORD(TokenInfo,
    RF(Token, R"(json:"token")"),
    RF(ExpireAt, R"(json:"expire_at")"))

struct LoginRsp {
  ::user::model::UserInfo UserInfo;
  ::user::model::TokenInfo TokenInfo;
  // Filled from the game API's routes for the operator's group and permissions, both at login and
  // for the profile answer.
  std::vector<game::api::ProjectInitInfo> Projects;
};
REFLECT_RECORD(LoginRsp,
    RF(UserInfo, R"(json:"user_info")"),
    RF(TokenInfo, R"(json:"token_info")"),
    RF(Projects, R"(json:"projects")"))

struct ListUserOpHistoryReq {
  // The paging and filter fields below are copied as they are into the history store's filter; how
  // zero or empty values act is decided there.
  int PageNo = 0;
  int PageLen = 0;
  int64_t UserId = 0;
  std::string OpResourceType;
  std::string OpResourceGroup;
  std::string OpResourceKey;
  std::string Method;
};
REFLECT_RECORD(ListUserOpHistoryReq,
    RF(PageNo, R"(json:"pageNo" form:"pageNo")"),
    RF(PageLen, R"(json:"pageLen" form:"pageLen")"),
    RF(UserId, R"(json:"userId" form:"userId")"),
    RF(OpResourceType, R"(json:"opResourceType" form:"opResourceType")"),
    RF(OpResourceGroup, R"(json:"opResourceGroup" form:"opResourceGroup")"),
    RF(OpResourceKey, R"(json:"opResourceKey" form:"opResourceKey")"),
    RF(Method, R"(json:"method" form:"method")"))

struct UserOpHistoryInfo {
  int64_t UserId = 0;
  // The operator's current account name when it can still be read, otherwise the name stored with
  // the history row.
  std::string UserName;
  std::string OpResourceType;
  std::string OpResourceGroup;
  std::string OpResourceKey;
  std::string Method;
  std::string CreatedAt;  // YYYY-MM-DD hh:mm:ss, local time
  std::string DetailInfo;
};
REFLECT_RECORD(UserOpHistoryInfo,
    RF(UserId, R"(json:"userId")"),
    RF(UserName, R"(json:"userName")"),
    RF(OpResourceType, R"(json:"opResourceType")"),
    RF(OpResourceGroup, R"(json:"opResourceGroup")"),
    RF(OpResourceKey, R"(json:"opResourceKey")"),
    RF(Method, R"(json:"method")"),
    RF(CreatedAt, R"(json:"createdAt")"),
    RF(DetailInfo, R"(json:"detailInfo")"))

struct ListUserOpHistoryRsp {
  std::vector<UserOpHistoryInfo> List;
  // Taken from the store's page result; it is not the size of List.
  int64_t TotalCount = 0;
};
REFLECT_RECORD(ListUserOpHistoryRsp,
    RF(List, R"(json:"list")"),
    RF(TotalCount, R"(json:"totalCount")"))

}  // namespace user::model
