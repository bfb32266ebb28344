#pragma once
// Operator password hashing: bcrypt texts made and checked by libxcrypt.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errcode/errcode.h"

namespace passlib {

inline constexpr int kDefaultCost = 10;
// bcrypt reads at most this many bytes; longer passwords are refused, never truncated.
inline constexpr size_t kMaxPasswordBytes = 72;

// The 60-character "$2b$" bcrypt text of `password`. Fails (plain error, no password in
// its text) for a password longer than kMaxPasswordBytes or holding a NUL byte, or when
// libxcrypt fails.
errcode::Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);

// True when `password` matches the "$2a$", "$2b$" or "$2y$" bcrypt text `hash`. Any other
// hash form, an unusable password and every libxcrypt failure give false.
bool Verify(std::string_view hash, std::string_view password);

// Whether `password` can be hashed (length and NUL checks of Hash).
bool Acceptable(std::string_view password);

}  // namespace passlib
