#pragma once
// A value bound to a statement parameter or read from a result column.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/reflect/json.h"
#include "lib/utils/time.h"

namespace db {

class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, bool, utils::Time>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I v) : v_(static_cast<int64_t>(v)) {}
  template <std::floating_point F>
  Value(F v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(utils::Time v) : v_(v) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsTime() const { return std::holds_alternative<utils::Time>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  utils::Time AsTime() const { return std::get<utils::Time>(v_); }
  const Storage& storage() const { return v_; }

  // A secret value (a password column) is shown masked in the statement log.
  bool secret() const { return secret_; }
  Value& MarkSecret(bool on = true) {
    secret_ = on;
    return *this;
  }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
  bool secret_ = false;
};

using Args = std::vector<Value>;

// A JSON value of a where-condition as a bound value: null, bool, integer, number and text
// as themselves; arrays and objects as their compact JSON text.
Value FromJson(const reflect::Json& j);

// How the statement log shows a value: texts and times quoted, NULL, numbers as they are.
std::string SqlLiteral(const Value& v);

}  // namespace db

template <>
struct fmt::formatter<db::Value> : fmt::formatter<std::string_view> {
  auto format(const db::Value& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(db::SqlLiteral(v), ctx);
  }
};
