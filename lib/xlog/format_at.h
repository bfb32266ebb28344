#pragma once
// A format string that remembers where it was written: the caller's position, without a
// source_location parameter after a variadic pack.

#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace xlog {

template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  FormatAt(fmt::basic_runtime<char> s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

}  // namespace xlog
