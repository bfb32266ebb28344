/*
 * Each field's tag names an environment key, a default value and a description; for example,
 * api_port defaults to 8080 and db_type to sqlite, while DBPass has no default. BootFlags returns
 * the one shared instance.
 */
#pragma once
// The service-level boot flags (listener port and database).

#include <string>

#include "lib/reflect/reflect.h"

namespace config {

struct CommonBootFlags {
  std::string ApiPort;
  std::string DBType;
  std::string DBAddr;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
};
REFLECT_RECORD(CommonBootFlags,
    RF(ApiPort, R"(env:"api_port" default:"8080" desc:"api端口，客户端请求的地址端口")"),
    RF(DBType, R"(env:"db_type" default:"sqlite" desc:"数据库类型，默认sqlite，可选：sqlite|mysql|pg")"),
    RF(DBAddr, R"(env:"db_addr" default:"localhost" desc:"数据库地址")"),
    RF(DBName, R"(env:"db_name" default:"zorbgm" desc:"数据库名字")"),
    RF(DBUser, R"(env:"db_user" default:"root" desc:"数据库用户名")"),
    RF(DBPass, R"(env:"db_pass" desc:"数据库密码")"))

// The process-wide record.
CommonBootFlags& BootFlags();

}  // namespace config
