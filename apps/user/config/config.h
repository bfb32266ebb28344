/*
 * User application boot flags. The reflection tags name each flag's environment variable, default
 * and description.
 */
#pragma once
// The user application's boot flags.

#include <string>

#include "lib/reflect/reflect.h"

namespace user::config {

struct UserBootFlags {
  std::string AdminInitPass;
  std::string TokenHmacKey;
};
// Each field is filled from the environment variable named in its tag, or from the tag's default
// when that variable is absent.
REFLECT_RECORD(UserBootFlags,
    RF(AdminInitPass, R"(env:"admin_init_pass" default:"ferny@739" desc:"password given to the built-in administrator when the system creates it")"),
    RF(TokenHmacKey, R"(env:"token_hmac_key" default:"brisk_lamp" desc:"HMAC key that signs and verifies login tokens; changing it invalidates every issued token")"))

UserBootFlags& BootFlags();

}  // namespace user::config
