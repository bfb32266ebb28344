#pragma once
// Date-time texts and parts as the two databases store them.

#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/time.h"

namespace db {

// SQLite storage: local time with offset, "2006-01-02 15:04:05.123456+08:00", the fraction
// trimmed of trailing zeros (the text sorts like the instant for one offset). The zero
// time is "0001-01-01 00:00:00+00:00".
std::string FormatSqliteTime(utils::Time t);

// Reads the textual forms found in database files: "YYYY-MM-DD", "YYYY-MM-DD hh:mm",
// "YYYY-MM-DD[ T]hh:mm:ss[.f]", each optionally followed by "Z", "±hh:mm", "±hhmm" or
// "±hh", or by " ±hhmm" and a zone name. Without an offset the text is UTC (what
// SQLite's own functions write). "0000-00-00 ..." is the zero time.
std::optional<utils::Time> ParseDbTime(std::string_view text);

// Local calendar parts (MySQL datetime); microseconds in `micros`.
struct DateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long micros = 0;
};
// The zero time is 0001-01-01 00:00:00; other times are local.
DateTimeParts ToDbParts(utils::Time t);
// The inverse: 0000-00-00 and 0001-01-01 00:00:00 are the zero time; others are local.
utils::Time FromDbParts(const DateTimeParts& p);

}  // namespace db
