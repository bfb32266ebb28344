/*
 * Turns JSON filter values into bound Values and renders Values as literals for the statement log.
 * FromJson maps each JSON scalar to the matching alternative. SqlLiteral visits the variant and
 * formats each alternative in its own way; times go through ToDbParts and are shown as local
 * calendar parts.
 */
#include "internal/db/value.h"

#include <fmt/format.h>

#include "internal/db/timefmt.h"

namespace db {

Value FromJson(const reflect::Json& j) {
  switch (j.type()) {
    case reflect::Json::value_t::null:
    case reflect::Json::value_t::discarded:
      return Value();
    case reflect::Json::value_t::boolean:
      return Value(j.get<bool>());
    case reflect::Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case reflect::Json::value_t::number_unsigned:
      return Value(static_cast<int64_t>(j.get<uint64_t>()));
    case reflect::Json::value_t::number_float:
      return Value(j.get<double>());
    case reflect::Json::value_t::string:
      return Value(j.get<std::string>());
    default:
      // Arrays and objects end up here and are stored as their dumped JSON text.
      return Value(reflect::Dump(j));
  }
}

std::string SqlLiteral(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const {
      std::string out = "'";
      for (char c : s) {
        // Each single quote is doubled, so it's is shown as 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return out;
    }
    std::string operator()(utils::Time t) const {
      DateTimeParts p = ToDbParts(t);
      // Only milliseconds are shown: 123456 µs prints as .123, and the zero time prints as
      // '0001-01-01 00:00:00.000'.
      return fmt::format("'{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}'", p.year, p.month, p.day, p.hour, p.minute,
                         p.second, p.micros / 1000);
    }
  };
  return std::visit(Visitor{}, v.storage());
}

}  // namespace db
