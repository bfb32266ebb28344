// Filling typed request records from the body or the query string, with Go's number and
// boolean syntax so that clients see the same rules and messages everywhere.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "lib/reflect/json.h"
#include "lib/web/web.h"

namespace web {

namespace {

// Setting bit 0x20 lowers ASCII capitals and leaves digits unchanged; the result is only ever
// compared with lowercase letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's strconv.Quote for the texts that appear in number errors.
std::string Quote(std::string_view s) {
  // Escapes quotes, backslashes and control bytes: a newline becomes \n and byte 0x01 becomes
  // \x01. Bytes at or above 0x80 are copied unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

errcode::Error NumError(std::string_view func, std::string_view text, bool range) {
  // For example, ParseInt of "abc" gives: strconv.ParseInt: parsing "abc": invalid syntax.
  return errcode::Errorf("strconv.{}: parsing {}: {}", func, Quote(text), range ? "value out of range" : "invalid syntax");
}

// Underscores only between digits (after an optional sign and base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw records the last class seen: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_" fail,
  // because an underscore must both follow and precede a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumStatus { kOk, kSyntax, kRange };

// strconv.ParseUint(s, 0, bits) without the error text.
NumStatus ParseUintBase0(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) return NumStatus::kSyntax;
  std::string_view s0 = s;
  int base = 10;
  // The base comes from the prefix. "0b", "0o" and "0x" need a character after them; any other
  // leading 0 means octal. So "017" is 15, "09" is a syntax error and "0" alone is 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // n >= cutoff means n * base would overflow 64 bits; past that point the value is only marked
  // out of range.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    int d;
    // Underscores are skipped here and checked afterwards against the whole text, prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) return NumStatus::kSyntax;
    // Scanning continues after an overflow so that a later bad character still makes the result a
    // syntax error.
    if (range) continue;
    if (n >= cutoff) {
      range = true;
      continue;
    }
    n *= base;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // Catches both wraparound and values above the bit size: with bits 8, "256" reaches 25 * 10 +
    // 6 = 256, which is greater than 255.
    if (n1 < n || n1 > max_val) {
      range = true;
      continue;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumStatus::kSyntax;
  if (range) {
    // Out of range yields the largest value of the bit size together with kRange, which callers
    // turn into an error.
    out = max_val;
    return NumStatus::kRange;
  }
  out = n;
  return NumStatus::kOk;
}

errcode::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view s0 = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumStatus st = ParseUintBase0(s, bits, un);
  if (st == NumStatus::kSyntax) return errcode::Unexpected(NumError("ParseInt", s0, false));
  // A negative value may reach 2^(bits-1), while a positive one must stay below it. With bits 8,
  // "-128" passes and "128" fails. With bits 64, "-9223372036854775808" becomes INT64_MIN through
  // the unsigned negation.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (st == NumStatus::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    return errcode::Unexpected(NumError("ParseInt", s0, true));
  }
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

// No sign is accepted: "+1" fails with invalid syntax.
errcode::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t un = 0;
  NumStatus st = ParseUintBase0(s, bits, un);
  if (st != NumStatus::kOk) return errcode::Unexpected(NumError("ParseUint", s, st == NumStatus::kRange));
  return un;
}

// The digits of a decimal or hexadecimal mantissa/exponent, underscores allowed.
size_t SkipDigits(std::string_view s, size_t i, bool hex, bool& any) {
  // Consumes digits and underscores but sets any only for a digit, so "_" alone does not count as
  // a mantissa.
  while (i < s.size()) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      any = true;
    } else if (c != '_') {
      break;
    }
    ++i;
  }
  return i;
}

bool FloatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  for (char c : s.substr(i)) rest += Lower(c);
  // The infinity and NaN words match in any case after an optional sign, e.g. "-Inf" or "NaN".
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool mant = false;
  i = SkipDigits(s, i, hex, mant);
  // Digits may sit on either side of the point, so "1." and ".5" pass but "." alone does not.
  if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1, hex, mant);
  if (!mant) return false;
  char e = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == e) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp = false;
    // Exponent digits are always decimal, even after a hexadecimal mantissa such as "0x1.8p3".
    i = SkipDigits(s, i, false, exp);
    if (!exp) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // The whole text must be consumed. Underscores follow the integer rule, where '.' counts as a
  // non-digit, so "1_.5" fails.
  return i == s.size() && (s.find('_') == std::string_view::npos || UnderscoreOK(s));
}

errcode::Result<double> ParseFloat(std::string_view s, int bits) {
  if (!FloatSyntaxOK(s)) return errcode::Unexpected(NumError("ParseFloat", s, false));
  std::string clean;
  for (char c : s) {
    // Underscores are removed before strtod, which does not accept them.
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod must consume all of the cleaned text; otherwise the result is a syntax error.
  if (end != clean.c_str() + clean.size()) return errcode::Unexpected(NumError("ParseFloat", s, false));
  // Only the infinity words contain an 'i', since hex digits stop at 'f'. So "inf" returns
  // infinity, while "1e400" overflowing to infinity is a range error.
  bool literal_inf = clean.find_first_of("iI") != std::string::npos;
  if (!literal_inf) {
    if (std::isinf(v)) return errcode::Unexpected(NumError("ParseFloat", s, true));
    // For 32 bits, a value such as "1e39" fits a double but overflows a float, so it is out of
    // range. The double is returned unrounded and narrowed by the caller.
    if (bits == 32 && std::isinf(static_cast<float>(v))) return errcode::Unexpected(NumError("ParseFloat", s, true));
  }
  return v;
}

template <class I>
errcode::Status StoreSigned(void* p, std::string_view v) {
  // The bit size comes from the target type, so StoreSigned<int8_t> with "200" fails as out of
  // range instead of wrapping.
  auto r = ParseInt(v, static_cast<int>(sizeof(I) * 8));
  if (!r) return errcode::Unexpected(r.error());
  *static_cast<I*>(p) = static_cast<I>(*r);
  return {};
}

template <class U>
errcode::Status StoreUnsigned(void* p, std::string_view v) {
  auto r = ParseUint(v, static_cast<int>(sizeof(U) * 8));
  if (!r) return errcode::Unexpected(r.error());
  *static_cast<U*>(p) = static_cast<U>(*r);
  return {};
}

std::string TypeName(const reflect::TypeInfo* type) {
  if (type->kind == reflect::Kind::kTime) return "time.Time";
  if (type->kind == reflect::Kind::kRecord && type->record != nullptr) return type->record()->name;
  return type->name;
}

errcode::Status SetList(void* value, const reflect::TypeInfo* type, std::string_view v,
                        const reflect::TypeInfo* elem) {
  // Splits on every comma with no trimming. "1,,3" gives three pieces, the middle one empty and so
  // zero, while "1, 2" fails because " 2" is not a number.
  std::vector<std::string_view> pieces;
  if (!v.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      pieces.push_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (pieces.size() == 1 && pieces[0].empty()) pieces.clear();
  }
  // Sizes the list to zero first and then to the piece count. Each element is filled with no
  // default and no required check.
  type->resize(value, 0);
  type->resize(value, pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (auto st = SetValue(type->at(value, i), elem, pieces[i], "", ""); !st) return st;
  }
  return {};
}

}  // namespace

errcode::Status SetValue(void* value, const reflect::TypeInfo* type, std::string_view text,
                         std::string_view default_value, std::string_view required) {
  using reflect::Kind;
  // The default applies only when the text is empty. required must be exactly "true", and it fails
  // only when both the text and the default are empty.
  std::string_view v = text.empty() ? default_value : text;
  if (v.empty() && required == "true") {
    return errcode::Unexpected(errcode::Errorf("field is required, please give a valid value"));
  }
  if (type->kind == Kind::kOptional) {
    // An empty optional is left as it was rather than reset. Otherwise it is engaged and its
    // element filled from the already chosen value.
    if (v.empty()) return {};
    return SetValue(type->emplace(value), type->elem, v, "", "");
  }
  switch (type->kind) {
    case Kind::kBool:
      // Accepts the spellings listed here. Empty means false, and anything else, such as "yes", is
      // a syntax error.
      if (v.empty()) {
        *static_cast<bool*>(value) = false;
      } else if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
        *static_cast<bool*>(value) = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
        *static_cast<bool*>(value) = false;
      } else {
        return errcode::Unexpected(NumError("ParseBool", v, false));
      }
      return {};
    // Empty text sets an integer to zero; otherwise the type's own bit size bounds the value.
    case Kind::kInt: return v.empty() ? (*static_cast<int*>(value) = 0, errcode::Status{}) : StoreSigned<int>(value, v);
    case Kind::kInt8: return v.empty() ? (*static_cast<int8_t*>(value) = 0, errcode::Status{}) : StoreSigned<int8_t>(value, v);
    case Kind::kInt16: return v.empty() ? (*static_cast<int16_t*>(value) = 0, errcode::Status{}) : StoreSigned<int16_t>(value, v);
    case Kind::kInt32: return v.empty() ? (*static_cast<int32_t*>(value) = 0, errcode::Status{}) : StoreSigned<int32_t>(value, v);
    case Kind::kInt64: return v.empty() ? (*static_cast<int64_t*>(value) = 0, errcode::Status{}) : StoreSigned<int64_t>(value, v);
    case Kind::kUint: return v.empty() ? (*static_cast<unsigned*>(value) = 0, errcode::Status{}) : StoreUnsigned<unsigned>(value, v);
    case Kind::kUint8: return v.empty() ? (*static_cast<uint8_t*>(value) = 0, errcode::Status{}) : StoreUnsigned<uint8_t>(value, v);
    case Kind::kUint16: return v.empty() ? (*static_cast<uint16_t*>(value) = 0, errcode::Status{}) : StoreUnsigned<uint16_t>(value, v);
    case Kind::kUint32: return v.empty() ? (*static_cast<uint32_t*>(value) = 0, errcode::Status{}) : StoreUnsigned<uint32_t>(value, v);
    case Kind::kUint64: return v.empty() ? (*static_cast<uint64_t*>(value) = 0, errcode::Status{}) : StoreUnsigned<uint64_t>(value, v);
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d = 0;
      if (!v.empty()) {
        auto r = ParseFloat(v, type->kind == Kind::kFloat32 ? 32 : 64);
        if (!r) return errcode::Unexpected(r.error());
        d = *r;
      }
      if (type->kind == Kind::kFloat32) {
        *static_cast<float*>(value) = static_cast<float>(d);
      } else {
        *static_cast<double*>(value) = d;
      }
      return {};
    }
    case Kind::kString:
      static_cast<std::string*>(value)->assign(v);
      return {};
    case Kind::kList:
      return SetList(value, type, v, type->elem);
    case Kind::kBytes:
      // Bytes are read as a comma list of numbers such as "1,2,255"; "256" is out of range.
      return SetList(value, type, v, reflect::TypeOf<uint8_t>());
    case Kind::kRecord:
    case Kind::kTime:
      // Nested records and times cannot be read from a single text value.
      return errcode::Unexpected(errcode::Errorf("unsupport struct field:{}", TypeName(type)));
    default:
      return errcode::Unexpected(errcode::Errorf("no support type {}", reflect::KindName(type->kind)));
  }
}

errcode::Status ParseRequest(Context& c, void* rec, const reflect::Record& record) {
  const std::string& body = c.Body();
  // A non-empty body is read as JSON into the whole record, and the query is then ignored.
  if (!body.empty()) {
    auto j = reflect::Parse(body);
    if (!j) return errcode::Unexpected(errcode::Errorf("json unmarshal body error:{}", j.error().Text()));
    if (auto st = reflect::FromJson(*j, rec, record.type); !st) {
      return errcode::Unexpected(errcode::Errorf("json unmarshal body error:{}", st.error().Text()));
    }
    return {};
  }
  for (const auto& f : record.fields) {
    // The query key is the json tag, or the field name when the tag is absent. Only the first
    // occurrence is used, so a list field reads one comma-separated value rather than repeated
    // keys.
    std::string_view key = f.tags.Get("json");
    if (key.empty()) key = f.name;
    // A missing key reads as empty text, which brings in the field's default.
    std::string text = c.Query(key).value_or(std::string{});
    if (auto st = SetValue(f.Ptr(rec), f.type, text, f.tags.Get("default"), f.tags.Get("required")); !st) {
      return errcode::Unexpected(
          errcode::Errorf("parse uri params field({}) set value({}) error:{}", f.name, text, st.error().Text()));
    }
  }
  return {};
}

}  // namespace web
