/*
 * Tests reading stored time texts into utils::Time, SQLite time formatting, and conversion to and
 * from date-time parts. ParseDbTime returns an empty optional for any text it cannot read, and its
 * several offset forms all land on the same instant.
 */
#include <gtest/gtest.h>

#include "internal/db/timefmt.h"

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(DbTime, ReadsTheStoredForms) {
  utils::Time base = utils::FromUnixSeconds(1709280000);  // 2024-03-01 08:00:00 UTC
  EXPECT_EQ(db::ParseDbTime("2024-03-01 08:00:00"), base);
  EXPECT_EQ(db::ParseDbTime("2024-03-01T08:00:00Z"), base);
  EXPECT_EQ(db::ParseDbTime("2024-03-01 16:00:00+08:00"), base);
  EXPECT_EQ(db::ParseDbTime("2024-03-01 16:00:00+0800"), base);
  // 03:00 at an offset of minus five hours is 08:00 UTC, and the zone name after the offset is
  // accepted.
  EXPECT_EQ(db::ParseDbTime("2024-03-01 03:00:00 -0500 EST"), base);
  EXPECT_EQ(db::ParseDbTime("2024-03-01 08:00:00.25"), base + microseconds(250000));
  // Digits past the sixth are dropped, not rounded: .1234567 gives 123456 microseconds.
  EXPECT_EQ(db::ParseDbTime("2024-03-01 08:00:00.1234567"), base + microseconds(123456));
  // A bare date reads as midnight UTC, eight hours before base.
  EXPECT_EQ(db::ParseDbTime("2024-03-01"), base - std::chrono::hours(8));
  // The all-zero date text maps to ZeroTime instead of failing.
  EXPECT_EQ(db::ParseDbTime("0000-00-00 00:00:00"), utils::ZeroTime());
  EXPECT_EQ(db::ParseDbTime(db::FormatSqliteTime(base + microseconds(5))), base + microseconds(5));
}

TEST(DbTime, RejectsMalformedTexts) {
  // Impossible days, 29 February in a non-leap year, month 13, an empty fraction, unpadded fields,
  // hour 24, a one-digit offset and trailing text are all refused.
  for (const char* bad : {"2024-02-30 00:00:00", "2023-02-29", "2024-13-01", "2024-03-01 08:00:00.", "2024-3-1",
                          "2024-03-01 24:00:00", "2024-03-01 08:00:00+8", "2024-03-01x"}) {
    EXPECT_FALSE(db::ParseDbTime(bad).has_value()) << bad;
  }
  // 2024 is a leap year, so its 29 February parses.
  EXPECT_TRUE(db::ParseDbTime("2024-02-29 00:00:00").has_value());
}

TEST(DbTime, PartsRoundTrip) {
  utils::Time t = utils::FromUnixSeconds(1709280000) + microseconds(123456);
  db::DateTimeParts p = db::ToDbParts(t);
  EXPECT_EQ(p.micros, 123456);
  EXPECT_EQ(db::FromDbParts(p), t);
  // ZeroTime survives the round trip through parts.
  EXPECT_EQ(db::FromDbParts(db::ToDbParts(utils::ZeroTime())), utils::ZeroTime());
}

}  // namespace
