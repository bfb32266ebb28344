#pragma once
// Local-time helpers: every textual time form of the system is made and read here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// A date-time. Microsecond resolution keeps the year-1 "zero time" representable.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The zero time: 0001-01-01 00:00:00 UTC, what an unparsable date-time becomes.
Time ZeroTime();
inline bool IsZero(Time t) { return t == ZeroTime(); }
Time Now();
Time FromUnixSeconds(int64_t s);
int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);

// YYYY/MM/DD hh:mm:ss (field values on the wire).
inline constexpr std::string_view kLayoutSlash = "%Y/%m/%d %H:%M:%S";
// YYYY-MM-DD hh:mm:ss (history, gift-code usage, account details).
inline constexpr std::string_view kLayoutDash = "%Y-%m-%d %H:%M:%S";

// Formats in the process's local zone; the zero time is shown as written in UTC
// (0001/01/01 00:00:00), whatever the zone.
std::string FormatLocal(Time t, std::string_view layout = kLayoutSlash);
// Strictly parses `text` in the local zone; nullopt when the text does not match.
std::optional<Time> ParseLocal(std::string_view text, std::string_view layout = kLayoutSlash);
// ParseLocal, or the zero time when unparsable.
Time ParseLocalOrZero(std::string_view text, std::string_view layout = kLayoutSlash);

// RFC 3339 with fractional seconds and the local offset ("2006-01-02T15:04:05.999999+08:00").
std::string FormatRFC3339(Time t);
std::optional<Time> ParseRFC3339(std::string_view text);

// Pieces for readers of other date-time texts.
// Reads exactly `n` decimal digits of `s` at `pos` into `out` and moves `pos` past them;
// false, with `pos` unchanged, when fewer than `n` digits are there.
bool ReadDigits(std::string_view s, size_t& pos, int n, int& out);
// Reads the digits of a fraction of a second at `pos` (after its '.'), kept to
// microseconds; false when there is no digit.
bool ReadFraction(std::string_view s, size_t& pos, int64_t& micros);
// Whether year-month-day is a day of the calendar (2024-02-30 is not).
bool ValidDate(int year, int month, int day);

// Local calendar parts of a time.
struct LocalParts {
  int year, month, day, hour, minute, second, millis;
  long gmtoff;
};
LocalParts ToLocal(Time t);

// A Unix timestamp from the game: nanoseconds, microseconds, milliseconds or seconds by
// magnitude; below 10^9 it is invalid (a warning) and the epoch is returned.
Time ParseUnixTimestamp2LocalTime(int64_t v);

}  // namespace utils
