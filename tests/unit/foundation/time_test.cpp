/*
 * Tests local time parsing and formatting in UTC+8 with a strict layout, the zero time, timestamps
 * given as seconds, milliseconds, microseconds or nanoseconds, and RFC 3339 round trips.
 */
#include <gtest/gtest.h>

#include "lib/utils/time.h"

namespace {

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(TimeTest, LocalFormsRoundTrip) {
  auto t = utils::ParseLocal("2024/03/01 08:00:00");
  ASSERT_TRUE(t.has_value());
  // 08:00 at UTC+8 is 00:00 UTC.
  EXPECT_EQ(utils::UnixSeconds(*t), 1709251200);  // 00:00 UTC
  EXPECT_EQ(utils::FormatLocal(*t), "2024/03/01 08:00:00");
  EXPECT_EQ(utils::FormatLocal(*t, utils::kLayoutDash), "2024-03-01 08:00:00");
  EXPECT_EQ(utils::ParseLocal("2024-03-01 08:00:00", utils::kLayoutDash), t);
}

TEST_F(TimeTest, StrictParsing) {
  // Parsing rejects unpadded fields, a day the month lacks, hour 24, trailing text and the dash
  // layout when the slash layout is asked for.
  for (const char* bad : {"", "2024/3/1 08:00:00", "2024/02/30 00:00:00", "2024/03/01 24:00:00", "2024/03/01 08:00:00x",
                          "2024-03-01 08:00:00", "abc"}) {
    EXPECT_FALSE(utils::ParseLocal(bad).has_value()) << bad;
  }
  // 2024 is a leap year, so February 29 is valid.
  EXPECT_TRUE(utils::ParseLocal("2024/02/29 23:59:59").has_value());
}

TEST_F(TimeTest, ZeroTimeShowsAsYearOne) {
  // Unparsable text gives the zero time, which formats as year one.
  EXPECT_EQ(utils::FormatLocal(utils::ParseLocalOrZero("garbage")), "0001/01/01 00:00:00");
  EXPECT_TRUE(utils::IsZero(utils::ParseLocalOrZero("")));
}

TEST_F(TimeTest, UnixTimestampMagnitudes) {
  const std::pair<int64_t, int64_t> cases[] = {
      {1700000000LL, 1700000000LL},               // seconds
      {1700000000123LL, 1700000000LL},            // milliseconds
      {1700000000123456LL, 1700000000LL},         // microseconds
      {1700000000123456789LL, 1700000000LL},      // nanoseconds
      {999999999LL, 0},                           // too small: the epoch
      {0, 0},
      {-5, 0},
  };
  for (const auto& [in, secs] : cases) {
    EXPECT_EQ(utils::UnixSeconds(utils::ParseUnixTimestamp2LocalTime(in)), secs) << in;
  }
  // Milliseconds survive conversion, so only the seconds comparisons above drop the fraction.
  EXPECT_EQ(utils::UnixMillis(utils::ParseUnixTimestamp2LocalTime(1700000000123LL)), 1700000000123LL);
}

TEST_F(TimeTest, Rfc3339) {
  auto t = utils::ParseRFC3339("2025-03-07T10:15:02.5+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(utils::FormatRFC3339(*t), "2025-03-07T10:15:02.5+08:00");
  // The same instant written in UTC compares equal.
  EXPECT_EQ(utils::ParseRFC3339("2025-03-07T02:15:02.5Z"), t);
  // A space instead of "T" is rejected.
  EXPECT_FALSE(utils::ParseRFC3339("2025-03-07 10:15:02").has_value());
}

}  // namespace
