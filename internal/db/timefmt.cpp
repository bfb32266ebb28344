/*
 * Converts between utils::Time and the date-time forms the databases hold: SQLite text with a
 * local offset, looser database text, and local calendar parts. FormatSqliteTime and ToDbParts
 * break an instant into local fields, while ParseDbTime and FromDbParts rebuild it. On the way out
 * the zero time becomes 0001-01-01 00:00:00; on the way back that value and 0000-00-00 both become
 * the zero time. Parsing moves one shared position through small readers; Expect advances it only
 * on a match.
 */
#include "internal/db/timefmt.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace db {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Treats the parts as UTC; ParseDbTime subtracts the parsed offset afterwards.
utils::Time FromUtcParts(int y, int mo, int d, int h, int mi, int s, int64_t us) {
  std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)};
  return utils::Time(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s) + microseconds(us);
}

using utils::ReadDigits;

// A false result leaves pos where it was, so callers can probe for optional separators.
bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "±hh:mm", "±hhmm", "±hh" at pos; offset in seconds.
bool ParseOffset(std::string_view s, size_t& pos, long& off) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hh = 0, mm = 0;
  if (!ReadDigits(s, pos, 2, hh)) return false;
  // Minutes are optional: after a colon they are required, and without one they are read only if a
  // digit follows, so "+08" gives 28800 seconds and "+0530" gives 19800.
  if (Expect(s, pos, ':')) {
    if (!ReadDigits(s, pos, 2, mm)) return false;
  } else if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (!ReadDigits(s, pos, 2, mm)) return false;
  }
  if (hh > 23 || mm > 59) return false;
  off = sign * (hh * 3600L + mm * 60L);
  return true;
}

}  // namespace

std::string FormatSqliteTime(utils::Time t) {
  if (utils::IsZero(t)) return "0001-01-01 00:00:00+00:00";
  // floor, not truncation, keeps the remainder non-negative for instants before the epoch: -0.25 s
  // falls to second -1 plus a positive fraction.
  auto secs = std::chrono::floor<seconds>(t);
  time_t s = static_cast<time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // localtime_r fills both the calendar fields and tm_gmtoff, so the date and the written offset
  // come from the same zone rule at that instant.
  localtime_r(&s, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto frac = (t - secs).count();
  if (frac != 0) {
    // Padded to six digits before trailing zeros are dropped, so a remainder of 120000 is written
    // as .12 and 5 as .000005.
    std::string f = fmt::format("{:06d}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is taken first and hours and minutes come from the magnitude, so -19800 seconds is
  // written as -05:30.
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  return out;
}

std::optional<utils::Time> ParseDbTime(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int64_t us = 0;
  if (!ReadDigits(s, pos, 4, y) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, d)) {
    return std::nullopt;
  }
  // This is decided before validation because 0000-00-00 fails ValidDate. Any time part must still
  // be well formed, but nothing after it is examined.
  bool zero_date = y == 0 && mo == 0 && d == 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!ReadDigits(s, pos, 2, h) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, mi)) return std::nullopt;
    if (Expect(s, pos, ':')) {
      if (!ReadDigits(s, pos, 2, sec)) return std::nullopt;
      // A fraction is read only after seconds; a dot after hh:mm is left for the zone check, which
      // rejects it.
      if (Expect(s, pos, '.') && !utils::ReadFraction(s, pos, us)) return std::nullopt;
    }
  }
  if (zero_date) return utils::ZeroTime();
  // sec may be 60, which admits a leap second; FromUtcParts rolls it into the next minute.
  if (!utils::ValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  long off = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == ' ') {
      // Go's default rendering: " -0700 MST"; the zone name is informational.
      ++pos;
      if (!ParseOffset(s, pos, off)) return std::nullopt;
      // Only a space may follow the numeric offset, and the zone name after it is skipped
      // unchecked, so " +0800 CST" and " +0800" parse alike.
      if (pos < s.size()) {
        if (s[pos] != ' ') return std::nullopt;
        pos = s.size();
      }
    } else if (!ParseOffset(s, pos, off)) {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset turns the wall time into UTC: 10:00+08:00 becomes 02:00Z.
  return FromUtcParts(y, mo, d, h, mi, sec, us) - seconds(off);
}

DateTimeParts ToDbParts(utils::Time t) {
  DateTimeParts p;
  if (utils::IsZero(t)) {
    p.year = 1;
    p.month = 1;
    p.day = 1;
    return p;
  }
  utils::LocalParts l = utils::ToLocal(t);
  p.year = l.year;
  p.month = l.month;
  p.day = l.day;
  p.hour = l.hour;
  p.minute = l.minute;
  p.second = l.second;
  // The remainder is taken after flooring, as in FormatSqliteTime, so it is never negative.
  p.micros = static_cast<long>((t - std::chrono::floor<seconds>(t)).count());
  return p;
}

utils::Time FromDbParts(const DateTimeParts& p) {
  if (p.year == 0 && p.month == 0 && p.day == 0) return utils::ZeroTime();
  // This exact value is what ToDbParts writes for the zero time, so it reads back as zero; any
  // other time on that day is an ordinary local time.
  if (p.year == 1 && p.month == 1 && p.day == 1 && p.hour == 0 && p.minute == 0 && p.second == 0 && p.micros == 0) {
    return utils::ZeroTime();
  }
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // -1 lets mktime decide whether daylight saving applies, so the parts are read as wall time in
  // the process's zone.
  tm.tm_isdst = -1;
  time_t s = mktime(&tm);
  return utils::Time(seconds(static_cast<int64_t>(s))) + microseconds(p.micros);
}

}  // namespace db
