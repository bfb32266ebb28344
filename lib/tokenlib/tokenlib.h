#pragma once
// Login tokens: compact JWS (JWT) signed with HMAC-SHA-256.
// Header {"alg":"HS256","typ":"JWT"}; claims {"user":"<id>","iss":"test","exp":<seconds>},
// members in exactly that order. Only HS256 is accepted on verification.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errcode/errcode.h"
#include "lib/utils/time.h"

namespace tokenlib {

inline constexpr std::string_view kIssuer = "test";

struct Claims {
  std::string user;
  std::string iss;
  int64_t exp = 0;  // seconds since the Unix epoch
};

// Signs a token for `user_id` that expires at now + lifetime, cut down to whole seconds.
// A failure reads "token SignedString error:%v".
errcode::Result<std::string> GenToken(std::string_view key, int64_t user_id, std::chrono::seconds lifetime,
                                      utils::Time now = utils::Now());

// Verifies signature (HS256 under `key`, constant-time), expiry (exp after `now`, no
// leeway) and that the claim "user" is `user_id` in decimal. Failures carry code 5 and
// never the token text.
errcode::Status ValidToken(std::string_view key, std::string_view token, int64_t user_id,
                           utils::Time now = utils::Now());

// Signature and expiry only; returns the claims.
errcode::Result<Claims> Parse(std::string_view key, std::string_view token, utils::Time now = utils::Now());

// Base64url (RFC 4648 section 5) without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Rejects padding and characters outside the URL-safe alphabet.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tokenlib
