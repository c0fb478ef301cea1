/*
 * Checks the conversions between clock time points and text: UTC output in two styles, strict
 * parsing of RFC 3339 input, and the local database format. Expected values are either fixed
 * strings or the result of formatting and parsing back, so the two directions check each other.
 * Parsers report refusal through an empty result.
 */
#include <gtest/gtest.h>

#include "utils/time.hpp"

namespace corvalen::timefmt {
namespace {

using namespace std::chrono;

TEST(TimeTexts, UtcFormsPadAndChooseTheFractionLength) {
  auto base = Clock::from_time_t(1781082303);  // 2026-06-10T09:05:03Z
  EXPECT_EQ(utc_millis(base + milliseconds(7)), "2026-06-10T09:05:03.007Z");
  EXPECT_EQ(utc_millis(base), "2026-06-10T09:05:03.000Z");
  EXPECT_EQ(rfc3339_utc(base), "2026-06-10T09:05:03+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2026-06-10T09:05:03.120+00:00");
  // The fraction grows in groups of three digits, just enough to be exact: none for whole seconds,
  // then 3, 6 or 9.
  EXPECT_EQ(rfc3339_utc(base + microseconds(1)), "2026-06-10T09:05:03.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(5)), "2026-06-10T09:05:03.000000005+00:00");
  EXPECT_EQ(rfc3339_utc_seconds(base), "2026-06-10T09:05:03Z");
}

TEST(TimeTexts, ParsingRoundTrips) {
  auto t = Clock::from_time_t(1781082303) + milliseconds(250);
  EXPECT_EQ(parse_rfc3339(rfc3339_utc(t)), t);
  // The offset is subtracted to reach UTC: 17:05:03 at +08:00 is 09:05:03Z.
  EXPECT_EQ(parse_rfc3339("2026-06-10T17:05:03.250+08:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-06-10T09:05:03.25Z"), t);
  EXPECT_FALSE(parse_rfc3339("2026-06-10 09:05:03"));
  EXPECT_FALSE(parse_rfc3339("2026-06-10T09:05:03Zjunk"));
  EXPECT_EQ(parse_rfc3339("2026-06-10t09:05:03.25z"), t);
  EXPECT_EQ(parse_rfc3339("2028-02-29T00:00:00-00:30"), parse_rfc3339("2028-02-29T00:30:00Z"));
  // Dates and times that do not exist are refused, not rolled over.
  for (const char* bad : {"2030-02-30T00:00:00Z", "2029-02-29T00:00:00Z", "2030-13-01T00:00:00Z",
                          "2030-00-10T00:00:00Z", "2030-01-00T00:00:00Z", "2030-01-01T24:00:00Z",
                          "2030-01-01T00:60:00Z", "2030-01-01T00:00:61Z", "2030-01-01T00:00:00+24:00",
                          " 2030-01-01T00:00:00Z", "2030-1-01T00:00:00Z", "2030-01-01T0:00:00Z",
                          "2030-01-01T00:00:00.Z", "2030-01-01T00:00:00+0800", "+030-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
  // Far dates ("never expires") stay far and in order, at the end of the clock's range, instead of
  // overflowing its nanosecond count.
  auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  // A signed 64-bit nanosecond count from 1970 ends in April 2262, so this date still fits and
  // must stay below the clamped one.
  auto near_end = parse_rfc3339("2262-01-01T00:00:00Z");
  ASSERT_TRUE(far && near_end);
  EXPECT_GT(*far, *near_end);
  // Both dates lie past the range, so they clamp to the same end value.
  EXPECT_EQ(parse_rfc3339("6136-02-29T23:59:58Z"), far);
  EXPECT_EQ(parse_rfc3339(rfc3339_utc(*near_end)), near_end);
  // The offset pushes this to the day before year 1 in UTC, far below the clock's lower end in
  // 1677.
  auto early = parse_rfc3339("0001-01-01T00:00:00+23:59");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, *parse_rfc3339("1678-01-01T00:00:00Z"));
  auto far_local = parse_local_db_time("9999-12-31 23:59:59");
  ASSERT_TRUE(far_local);
  EXPECT_GT(*far_local, *near_end);
  // The local text holds whole seconds, so a fraction left here would be lost and break the
  // equality.
  auto local = floor<seconds>(Clock::now());
  EXPECT_EQ(parse_local_db_time(local_db_time(local)), local);
  EXPECT_TRUE(parse_local_db_time("2026-01-02"));
  EXPECT_FALSE(parse_local_db_time("yesterday"));
}

}  // namespace
}  // namespace corvalen::timefmt
