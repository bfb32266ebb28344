/*
 * Converts between utils::Time points and text or Unix numbers. Seconds are floored before
 * reaching the C calendar functions, and the sub-second remainder is handled separately. Local
 * formatting uses localtime_r, except that a zero time is rendered in UTC. Parsing goes through
 * Scan, a strict fixed-width reader built on ReadDigits, then through mktime for local layouts or
 * timegm minus the stated offset for RFC 3339.
 */
#include "lib/utils/time.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/xlog/xlog.h"

namespace utils {

using std::chrono::microseconds;
using std::chrono::seconds;

namespace {
constexpr int64_t kZeroUnixSeconds = -62135596800LL;

// Floors rather than truncates: -0.5 s becomes -1, which keeps t minus the whole seconds within
// [0, 1 s).
int64_t FloorSeconds(Time t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// strftime-like rendering limited to the directives the layouts use; years are always
// four digits (year 1 is 0001).
std::string Render(const std::tm& tm, std::string_view layout) {
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    // A lone '%' at the end of the layout is copied literally.
    if (c != '%' || i + 1 == layout.size()) {
      out += c;
      continue;
    }
    switch (layout[++i]) {
      case 'Y': out += fmt::format("{:04d}", tm.tm_year + 1900); break;
      case 'y': out += fmt::format("{:02d}", (tm.tm_year + 1900) % 100); break;
      case 'm': out += fmt::format("{:02d}", tm.tm_mon + 1); break;
      case 'd': out += fmt::format("{:02d}", tm.tm_mday); break;
      case 'H': out += fmt::format("{:02d}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02d}", tm.tm_min); break;
      case 'S': out += fmt::format("{:02d}", tm.tm_sec); break;
      // An unsupported directive is copied through unchanged, so "%Z" stays "%Z".
      default: out += '%'; out += layout[i];
    }
  }
  return out;
}

// Parses `text` against `layout` into calendar fields; every directive needs its exact digits.
bool Scan(std::string_view text, std::string_view layout, std::tm& tm) {
  // Fields the layout lacks keep these defaults: day 1, month 0 and tm_year 0 (1900), so a layout
  // without %d still yields a real date.
  tm = {};
  tm.tm_mday = 1;
  size_t pos = 0;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%') {
      // Literal layout characters must match the text exactly.
      if (pos >= text.size() || text[pos] != c) return false;
      ++pos;
      continue;
    }
    int v = 0;
    switch (layout[++i]) {
      case 'Y': if (!ReadDigits(text, pos, 4, v)) return false; tm.tm_year = v - 1900; break;
      case 'm': if (!ReadDigits(text, pos, 2, v) || v < 1 || v > 12) return false; tm.tm_mon = v - 1; break;
      case 'd': if (!ReadDigits(text, pos, 2, v) || v < 1 || v > 31) return false; tm.tm_mday = v; break;
      case 'H': if (!ReadDigits(text, pos, 2, v) || v > 23) return false; tm.tm_hour = v; break;
      case 'M': if (!ReadDigits(text, pos, 2, v) || v > 59) return false; tm.tm_min = v; break;
      case 'S': if (!ReadDigits(text, pos, 2, v) || v > 59) return false; tm.tm_sec = v; break;
      // Any other directive fails, including %y, which Render does support.
      default: return false;
    }
  }
  // Trailing text after the layout is rejected.
  if (pos != text.size()) return false;
  // Reject days past the end of the month (2024/02/30).
  return ValidDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}
}  // namespace

// Takes exactly n ASCII digits and advances pos only on success. With n=4, "2024-" gives 2024 and
// moves pos by 4.
bool ReadDigits(std::string_view s, size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Keeps the first six digits and scales them to microseconds while consuming the rest. ".5" gives
// 500000, and ".1234567" gives 123456.
bool ReadFraction(std::string_view s, size_t& pos, int64_t& micros) {
  int digits = 0;
  int64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (digits < 6) v = v * 10 + (s[pos] - '0');
    ++digits;
    ++pos;
  }
  if (digits == 0) return false;
  for (int d = digits; d < 6; ++d) v *= 10;
  micros = v;
  return true;
}

bool ValidDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Gregorian rule: 2000 is a leap year, while 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Time ZeroTime() { return Time(seconds(kZeroUnixSeconds)); }
// time_point_cast truncates the clock to microseconds.
Time Now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }
Time FromUnixSeconds(int64_t s) { return Time(seconds(s)); }
int64_t UnixSeconds(Time t) { return FloorSeconds(t); }
int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

LocalParts ToLocal(Time t) {
  time_t s = static_cast<time_t>(FloorSeconds(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  // Example: a remainder of 123456 us is reported below as 123 ms. tm_gmtoff is seconds east of
  // UTC.
  auto frac = (t - Time(seconds(s))).count();  // microseconds in [0, 1e6)
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(frac / 1000), tm.tm_gmtoff};
}

std::string FormatLocal(Time t, std::string_view layout) {
  time_t s = static_cast<time_t>(FloorSeconds(t));
  std::tm tm{};
  if (IsZero(t)) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  return Render(tm, layout);
}

std::optional<Time> ParseLocal(std::string_view text, std::string_view layout) {
  std::tm tm{};
  if (!Scan(text, layout, tm)) return std::nullopt;
  // -1 lets mktime work out whether daylight saving applies to that wall time.
  tm.tm_isdst = -1;
  time_t s = mktime(&tm);
  return Time(seconds(static_cast<int64_t>(s)));
}

Time ParseLocalOrZero(std::string_view text, std::string_view layout) {
  auto t = ParseLocal(text, layout);
  // Unparsable text falls back to ZeroTime.
  return t ? *t : ZeroTime();
}

std::string FormatRFC3339(Time t) {
  time_t s = static_cast<time_t>(FloorSeconds(t));
  std::tm tm{};
  bool utc = IsZero(t);
  if (utc) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  std::string out = Render(tm, "%Y-%m-%dT%H:%M:%S");
  auto frac = (t - Time(seconds(s))).count();
  // Trailing zeros are trimmed, so 120000 us gives ".12". A zero fraction adds nothing.
  if (frac != 0) {
    std::string f = fmt::format("{:06d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A zero offset is written as "Z", never "+00:00".
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  std::tm tm{};
  // Twenty is the 19-character date-time plus at least a one-character zone.
  if (text.size() < 20) return std::nullopt;
  if (!Scan(text.substr(0, 19), "%Y-%m-%dT%H:%M:%S", tm)) return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!ReadFraction(text, pos, micros)) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  long off = 0;
  // A lower-case 'z' is accepted as UTC as well.
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int hh = 0, mm = 0;
    if (!ReadDigits(text, pos, 2, hh) || pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    if (!ReadDigits(text, pos, 2, mm)) return std::nullopt;
    off = sign * (hh * 3600L + mm * 60L);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // timegm reads the fields as UTC. Subtracting the offset maps "+05:30" wall time back 19800 s to
  // UTC.
  time_t s = timegm(&tm) - off;
  return Time(seconds(static_cast<int64_t>(s)) + microseconds(micros));
}

// Chooses the unit by magnitude: at least 1e18 means nanoseconds, 1e15 microseconds, 1e12
// milliseconds and 1e9 seconds. For example 1700000000000 is read as milliseconds. Anything
// smaller, including zero and negatives, logs a warning and returns the epoch.
Time ParseUnixTimestamp2LocalTime(int64_t v) {
  using std::chrono::duration_cast;
  if (v >= 1'000'000'000'000'000'000LL) return Time(duration_cast<microseconds>(std::chrono::nanoseconds(v)));
  if (v >= 1'000'000'000'000'000LL) return Time(microseconds(v));
  if (v >= 1'000'000'000'000LL) return Time(std::chrono::milliseconds(v));
  if (v >= 1'000'000'000LL) return Time(seconds(v));
  xlog::Warnf("ParseUnixTimestamp2LocalTime:{} invalid", v);
  return Time(seconds(0));
}

}  // namespace utils
