#pragma once
// Error values of the whole system: a numeric code, a detail message and the
// source position where the error was made. Functions that can fail return
// Result<T>; exceptions are reserved for programming errors.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/xlog/format_at.h"

namespace errcode {

enum Code : int {
  kOk = 0,
  kServerError = 1,
  kDBError = 2,
  kNotLogin = 3,
  kHeaderParamsInvalid = 4,
  kTokenInvalid = 5,
  kUserOrPassInvalid = 7,
  kNoPermission = 8,
  kParamsInvalid = 9,
  kDupData = 10,
  kGameServerNotRunning = 11,
  kCDKeyMajor = 100,
  kCDKeyInvalid = 100100,
  kCDKeyAlreadyUsed = 100101,
  kCDKeyAlreadyExpired = 100102,
};

// The last `components` path components of `file` joined by "/", then ":" and the line.
std::string SourcePosition(std::string_view file, unsigned line, int components);
inline std::string SourcePosition(const std::source_location& loc, int components) {
  return SourcePosition(loc.file_name(), loc.line(), components);
}

// The standard text of a code ("错误码%v没有找到文本内容" for unknown codes).
std::string GetErrCodeContent(int code);

class Error {
 public:
  Error() = default;
  // A coded error (`New`).
  Error(int code, std::string msg, std::string stack)
      : code_(code), msg_(std::move(msg)), stack_(std::move(stack)), coded_(true) {}
  // A plain error without a code, like the errors of libraries.
  static Error Plain(std::string text) {
    Error e;
    e.msg_ = std::move(text);
    return e;
  }

  bool HasCode() const { return coded_; }
  int code() const { return code_; }
  const std::string& msg() const { return msg_; }
  const std::string& stack() const { return stack_; }

  // Coded: "[stack ==> %v] code:%v msg:%v"; plain: the text itself.
  std::string Text() const;

 private:
  int code_ = 0;
  std::string msg_;
  std::string stack_;
  bool coded_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

using xlog::FormatAt;

// New(code, format, args...): a coded error whose position is the caller's.
template <class... Args>
Error New(int code, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return Error(code, fmt::format(f.fmt, std::forward<Args>(args)...), SourcePosition(f.loc, 5));
}

// Errorf(format, args...): a plain error (no code), like a library error text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Plain(fmt::format(f, std::forward<Args>(args)...));
}

// What the failure envelope shows of an error.
struct ParsedError {
  int code;
  std::string msg;     // the code's standard text
  std::string stack;   // where the error was made
  std::string detail;  // the error's detail message
};

// Plain errors become code 1 with their text as detail and `at` as position.
ParsedError ParseError(const Error& err, std::source_location at = std::source_location::current());

}  // namespace errcode

template <>
struct fmt::formatter<errcode::Error> : fmt::formatter<std::string_view> {
  auto format(const errcode::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
