/*
 * Turns system clock instants into text and text back into instants or calendar dates. The
 * formatters break an instant into local or UTC fields first; those that print UTC floor it to
 * whole seconds and take the fraction separately, so both parts agree before 1970 too. The parsers
 * move a shared position through the text, each helper advancing it only on success, and give
 * nothing unless the part they are handed is consumed to its end. Parsed instants pass through one
 * clamping step that keeps them within the clock's range.
 */
#include "utils/time.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvalen::timefmt {
namespace {

// The _r variant fills the caller's struct rather than a static one shared between threads.
std::tm local_tm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::tm utc_tm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

long long subsecond_nanos(Clock::time_point t) {
  // The remainder keeps the sign of the count, so a quarter second before 1970 gives -250,000,000
  // and is lifted to 750,000,000. Together with floor_seconds that reads as 23:59:59.750 of the
  // day before.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000LL;
  return ns < 0 ? ns + 1'000'000'000LL : ns;
}

// Seconds are floored, so a negative sub-second part belongs to the second before.
Clock::time_point floor_seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The instant `since_epoch` (and `nanos`) on the system clock, whose nanosecond ticks reach only
// from about 1677 to 2262: an instant outside reads as the nearest end of that range (a far
// "never" date stays far), and the tick conversion cannot overflow.
Clock::time_point clock_point(std::chrono::seconds since_epoch, std::chrono::nanoseconds nanos = {}) {
  using std::chrono::seconds;
  // The limits are compared in seconds, before anything is converted to ticks. The one second of
  // margin leaves room for `nanos`, which must stay below a second, to be added to the last
  // accepted value.
  constexpr seconds kLast = std::chrono::duration_cast<seconds>(Clock::duration::max()) - seconds(1);
  constexpr seconds kFirst = std::chrono::duration_cast<seconds>(Clock::duration::min()) + seconds(1);
  if (since_epoch > kLast) return Clock::time_point(kLast);
  if (since_epoch < kFirst) return Clock::time_point(kFirst);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch) +
                           std::chrono::duration_cast<Clock::duration>(nanos));
}

}  // namespace

std::string local_db_time(Clock::time_point t) {
  auto tm = local_tm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string local_date(Clock::time_point t) {
  auto tm = local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string local_file_stamp(Clock::time_point t) {
  auto tm = local_tm(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string utc_millis(Clock::time_point t) {
  auto tm = utc_tm(floor_seconds(t));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, subsecond_nanos(t) / 1'000'000);
}

std::string rfc3339_utc(Clock::time_point t) {
  auto tm = utc_tm(floor_seconds(t));
  long long ns = subsecond_nanos(t);
  std::string frac;
  if (ns != 0) {
    // The shortest of three, six or nine digits that loses nothing: 1,500,000 ns is no whole
    // number of milliseconds but is 1,500 microseconds, so it prints ".001500". A whole second
    // prints no fraction.
    if (ns % 1'000'000 == 0) frac = fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) frac = fmt::format(".{:06}", ns / 1'000);
    else frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string rfc3339_utc_seconds(Clock::time_point t) {
  auto tm = utc_tm(floor_seconds(t));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> parse_local_db_time(std::string_view text) {
  std::tm tm{};
  int n = 0;
  std::string s(text);
  // %n stores how many characters were read and is not counted in sscanf's result. Comparing it
  // with the length refuses trailing text, and it stays 0 when the scan stops early.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &n) == 6 && static_cast<std::size_t>(n) == s.size()) {
  } else if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n) == 3 &&
             static_cast<std::size_t>(n) == s.size()) {
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0. A negative tm_isdst makes mktime work out
  // from the time zone whether daylight saving applies.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  if (tt == -1) return std::nullopt;
  return clock_point(std::chrono::seconds(tt));
}

namespace {

// `width` ASCII digits at `pos` as a number, advancing `pos`; none when any is not a digit.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += width;
  return v;
}

// Steps over one character if it is among `one_of`. On a mismatch `pos` stays put, so a caller can
// also use this to test for an optional part, such as the fraction in parse_rfc3339.
bool take(std::string_view s, std::size_t& pos, std::string_view one_of) {
  if (pos >= s.size() || one_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Clock::time_point> parse_rfc3339(std::string_view s) {
  // Fixed-width fields, every one range-checked: a date that does not exist is refused rather than
  // rolled over into the next month.
  std::size_t pos = 0;
  auto y = fixed_digits(s, pos, 4);
  if (!y || !take(s, pos, "-")) return std::nullopt;
  auto mo = fixed_digits(s, pos, 2);
  if (!mo || !take(s, pos, "-")) return std::nullopt;
  auto d = fixed_digits(s, pos, 2);
  if (!d || !take(s, pos, "Tt")) return std::nullopt;
  auto h = fixed_digits(s, pos, 2);
  if (!h || !take(s, pos, ":")) return std::nullopt;
  auto mi = fixed_digits(s, pos, 2);
  if (!mi || !take(s, pos, ":")) return std::nullopt;
  auto sec = fixed_digits(s, pos, 2);
  if (!sec) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Second 60 is a leap second, counted as the last second of its minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

  long long nanos = 0;
  if (take(s, pos, ".")) {
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and
      // `nanos` cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_sec = 0;
  if (!take(s, pos, "Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos++] == '-' ? -1 : 1;
    auto oh = fixed_digits(s, pos, 2);
    if (!oh || !take(s, pos, ":")) return std::nullopt;
    auto om = fixed_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_sec = sign * (*oh * 3600 + *om * 60);
  }
  if (pos != s.size()) return std::nullopt;
  // The written time is local to its offset, so the offset is subtracted to reach UTC:
  // 10:00:00+08:00 has offset_sec 28800 and becomes 02:00:00.
  const auto seconds = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(*h) +
                       std::chrono::minutes(*mi) + std::chrono::seconds(std::min(*sec, 59)) -
                       std::chrono::seconds(offset_sec);
  return clock_point(seconds, std::chrono::nanoseconds(nanos));
}

namespace {

// Reads 1 to `max_digits` ASCII digits at `pos`, advancing it.
std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  // Unlike fixed_digits it takes as many digits as there are up to the limit, so months and days
  // may be written without a leading zero ("2024-3-5").
  std::size_t end = pos;
  while (end < s.size() && end - pos < max_digits && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == pos) return std::nullopt;
  int v = 0;
  std::from_chars(s.data() + pos, s.data() + end, v);
  pos = end;
  return v;
}

// "%Y-%m-%d" at the start of `s`; `pos` ends after the day.
std::optional<std::chrono::year_month_day> read_date(std::string_view s, std::size_t& pos) {
  auto y = read_number(s, pos, 6);
  if (!y || !take(s, pos, "-")) return std::nullopt;
  auto m = read_number(s, pos, 2);
  if (!m || !take(s, pos, "-")) return std::nullopt;
  auto d = read_number(s, pos, 2);
  if (!d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                   std::chrono::day(static_cast<unsigned>(*d))};
  // Refuses days the month does not have, such as 30 February, taking leap years into account.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::chrono::year_month_day> whole_date(std::string_view s) {
  std::size_t pos = 0;
  auto date = read_date(s, pos);
  if (!date || pos != s.size()) return std::nullopt;
  return date;
}

// The time of day must be complete and in range for the text to be accepted, but only the date is
// returned.
std::optional<std::chrono::year_month_day> whole_date_time(std::string_view s) {
  std::size_t pos = 0;
  auto date = read_date(s, pos);
  if (!date || !take(s, pos, " ")) return std::nullopt;
  auto h = read_number(s, pos, 2);
  if (!h || *h > 23 || !take(s, pos, ":")) return std::nullopt;
  auto mi = read_number(s, pos, 2);
  if (!mi || *mi > 59 || !take(s, pos, ":")) return std::nullopt;
  auto sec = read_number(s, pos, 2);
  if (!sec || *sec > 60 || pos != s.size()) return std::nullopt;
  return date;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_record_date(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  // The strict forms come first. The fallback reads just the first ten bytes of the untrimmed
  // input, so "2024-03-05T10:00:00Z" still gives 5 March 2024 whatever follows the date. The
  // boundary check keeps the cut from splitting a multi-byte character.
  if (auto d = whole_date(trimmed)) return d;
  if (auto d = whole_date_time(trimmed)) return d;
  if (input.size() >= 10 && text::is_char_boundary(input, 10)) return whole_date(input.substr(0, 10));
  return std::nullopt;
}

}  // namespace corvalen::timefmt
