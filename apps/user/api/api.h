#pragma once
// The user application's in-process interface: the game application authenticates its
// callers through it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace context {
class WebContext;
}

namespace user::api {

struct AuthReq {
  std::string Token;
  int64_t UserId = 0;
  std::string Url;  // carried, not used
};
REFLECT_RECORD(AuthReq, RF(Token), RF(UserId), RF(Url))

struct AuthUser {
  int64_t UserId = 0;
  std::string UserName;  // the nick name
  std::string NickName;
  std::string Icon;
  std::string Character;
  std::vector<std::string> Permissions;  // the group's permission strings, in stored order
};
REFLECT_RECORD(AuthUser, RF(UserId), RF(UserName), RF(NickName), RF(Icon), RF(Character), RF(Permissions))

struct AuthToken {
  std::string Token;
  int64_t ExpireAt = 0;  // seconds since the Unix epoch
};
REFLECT_RECORD(AuthToken, RF(Token), RF(ExpireAt))

struct AuthRsp {
  AuthUser User;
  AuthToken Token;
};
REFLECT_RECORD(AuthRsp, RF(User), RF(Token))

class IUserApi {
 public:
  virtual ~IUserApi() = default;
  // Verifies the token of the operator and returns its profile and permissions; failures
  // carry their code (5 for a token that is not valid for this operator).
  virtual errcode::Result<AuthRsp> Auth(context::WebContext* ctx, const AuthReq& req) = 0;
};

// The process-wide IUserApi; nullptr until the user application has started.
IUserApi* UserApi();
void SetUserApi(IUserApi* api);

}  // namespace user::api
