#include "utils/time.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace corvalen::timefmt {
namespace {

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
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000LL;
  return ns < 0 ? ns + 1'000'000'000LL : ns;
}

// Seconds are floored, so a negative sub-second part belongs to the second before.
Clock::time_point floor_seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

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
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &n) == 6 && static_cast<std::size_t>(n) == s.size()) {
  } else if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n) == 3 &&
             static_cast<std::size_t>(n) == s.size()) {
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  } else {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  if (tt == -1) return std::nullopt;
  return Clock::from_time_t(tt);
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
  std::string s(text);
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(n);
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_sec = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0, m = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &m) != 2) return std::nullopt;
    offset_sec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 1 + static_cast<std::size_t>(m);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::time_t tt = timegm(&tm);
  return Clock::from_time_t(tt) - std::chrono::seconds(offset_sec) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace corvalen::timefmt
