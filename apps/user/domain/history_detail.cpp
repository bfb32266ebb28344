/*
 * Builds the detail_info text of a game-execution history row, and re-encodes any JSON value
 * compactly. Objects get byte-wise sorted keys, every number passes through double, and non-finite
 * numbers and binary values become null. BuildDetailInfo writes its four top-level keys by hand in
 * that same sorted order. Each raw list element is parsed and fed to Append, which recurses into
 * arrays and objects and uses AppendFloat for numbers.
 */
#include "apps/user/domain/history_detail.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

namespace user::domain {

namespace {

// Shortest round-trip digits, in fixed form for 1e-6 <= |v| < 1e21 and exponent form
// otherwise (exponent with at least two digits when positive, no leading zero when negative).
void AppendFloat(std::string& out, double v) {
  // JSON has no NaN or infinity, so those values are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Shortest scientific text supplies the mantissa digits and the exponent used below to rebuild
  // fixed form, e.g. 123.45 gives "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  double a = std::fabs(v);
  // Zero is kept out of exponent form so that it prints as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    size_t n = s.size();
    // Drops the leading zero of a negative exponent, e.g. "1.5e-07" becomes "1.5e-7"; a positive
    // exponent stays as produced, e.g. "1e+21".
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  // Mantissa digits without the point, e.g. "1.2345" gives "12345".
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // std::from_chars does not accept a leading '+', so it is stripped first.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) out += '-';
  // With exponent e there are e+1 integer digits: "12345" with exponent 2 gives "123.45", and
  // "1e+02" gives "1" padded with zeros to "100".
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // A negative exponent e needs -e-1 zeros after "0.": "1.23e-03" gives "0.00123".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

void Append(std::string& out, const reflect::Json& v) {
  switch (v.type()) {
    case reflect::Json::value_t::null:
    case reflect::Json::value_t::discarded:
      out += "null";
      return;
    case reflect::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // Integers are converted to double as well, so 3 prints as "3" through AppendFloat.
    case reflect::Json::value_t::number_integer:
    case reflect::Json::value_t::number_unsigned:
    case reflect::Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case reflect::Json::value_t::string:
      // reflect::Dump does the quoting and escaping of strings, and of object keys below.
      out += reflect::Dump(v);
      return;
    case reflect::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case reflect::Json::value_t::object: {
      // Byte-wise key order; a repeated key keeps its last value.
      std::map<std::string, const reflect::Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ',';
        first = false;
        out += reflect::Dump(reflect::Json(k));
        out += ':';
        Append(out, *e);
      }
      out += '}';
      return;
    }
    // Binary values have no JSON form and are written as null.
    case reflect::Json::value_t::binary:
      out += "null";
      return;
  }
}

void AppendList(std::string& out, const std::optional<std::vector<reflect::RawJson>>& list) {
  // An absent list is written as null, while an empty list gives "[]".
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    const auto& raw = (*list)[i];
    // Empty raw text and text that fails to parse each become a null element, so one bad element
    // does not fail the whole text.
    auto parsed = raw.text.empty() ? errcode::Result<reflect::Json>(reflect::Json(nullptr)) : reflect::Parse(raw.text);
    Append(out, parsed ? *parsed : reflect::Json(nullptr));
  }
  out += ']';
}

}  // namespace

std::string GenericJson(const reflect::Json& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string BuildDetailInfo(const event::EventPayload_UserGameExecute& p) {
  // The top-level keys are written in byte-wise sorted order, the same order GenericJson gives
  // object keys.
  std::string out = "{\"dst\":";
  AppendList(out, p.DstDataList);
  out += ",\"project_id\":";
  // The project id is written as an integer with std::to_string and does not pass through
  // AppendFloat.
  out += std::to_string(p.ProjectId);
  out += ",\"project_name\":";
  out += reflect::Dump(reflect::Json(p.ProjectName));
  out += ",\"src\":";
  AppendList(out, p.SrcDataList);
  out += '}';
  return out;
}

}  // namespace user::domain
