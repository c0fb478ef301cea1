// Time texts used across the program: the database's local time, the audit log's UTC form with
// milliseconds, RFC 3339 UTC text, parsing of the database form, and the calendar date of a stored
// record's date text. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::timefmt {

using Clock = std::chrono::system_clock;

// Local time "%Y-%m-%d %H:%M:%S", as SQLite's datetime('now','localtime') writes it.
std::string local_db_time(Clock::time_point t = Clock::now());
// Local date "%Y-%m-%d".
std::string local_date(Clock::time_point t = Clock::now());
// Local time "%Y%m%d_%H%M%S" (used in file names).
std::string local_file_stamp(Clock::time_point t = Clock::now());
// UTC "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string utc_millis(Clock::time_point t = Clock::now());
// UTC RFC 3339 with offset "+00:00" and a fraction of 3, 6 or 9 digits as needed (none when zero).
std::string rfc3339_utc(Clock::time_point t = Clock::now());
// UTC RFC 3339 "%Y-%m-%dT%H:%M:%SZ" (whole seconds).
std::string rfc3339_utc_seconds(Clock::time_point t = Clock::now());
// Parses "%Y-%m-%d %H:%M:%S" (or "%Y-%m-%d") as local time.
std::optional<Clock::time_point> parse_local_db_time(std::string_view text);
// Parses RFC 3339 text with "Z" or a numeric offset and an optional fraction.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

// A calendar date from "%Y-%m-%d" or "%Y-%m-%d %H:%M:%S" (after trimming Unicode white space), or
// from the first 10 bytes of a longer text such as "2025-03-01T08:30:00Z"; otherwise nothing. The
// year has 1 to 6 digits, month and day 1 or 2; a day the month does not have is nothing.
std::optional<std::chrono::year_month_day> parse_record_date(std::string_view text);

}  // namespace corvalen::timefmt
