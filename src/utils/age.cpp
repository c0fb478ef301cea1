/*
 * Computes an age in full years from a dash-separated birth date and a given day. The text is cut
 * at its dashes, the pieces are parsed as bounded decimals, and the year difference is lowered by
 * one while the birthday is still ahead. The day is passed in, so the result depends on the
 * arguments alone.
 */
#include "utils/age.hpp"

#include <ctime>
#include <limits>
#include <vector>

namespace corvalen {
namespace {

constexpr std::int64_t kFirstBirthYear = 1900;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then at least one digit; within the signed 32-bit range.
std::optional<std::int64_t> parse_i32(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v cannot overflow. 2^31 itself passes because -2147483648 is in
    // range; without a minus sign it is refused below.
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return v;
}

// Digits only, within the unsigned 32-bit range.
std::optional<std::int64_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return v;
}

// Yields one part more than there are dashes, so even an empty text gives one (empty) part and
// parts[0] exists.
std::vector<std::string_view> split_at_dashes(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dash = s.find('-');
    parts.push_back(s.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    s.remove_prefix(dash + 1);
  }
}

}  // namespace

LocalDate local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::optional<std::int32_t> age_in_full_years(std::string_view birth_date, const LocalDate& today) {
  const auto parts = split_at_dashes(birth_date);
  const auto year = parse_i32(parts[0]);
  if (!year || *year < kFirstBirthYear) return std::nullopt;
  std::int64_t age = static_cast<std::int64_t>(today.year) - *year;
  if (parts.size() >= 3) {
    const auto month = parse_u32(parts[1]);
    const auto day = parse_u32(parts[2]);
    if (!month || !day) return std::nullopt;
    // Born 1990-06-15, on 2024-06-14: the months match and 14 < 15, so 34 becomes 33.
    if (today.month < *month || (today.month == *month && today.day < *day)) --age;
  }
  // A birth date after today has no age yet.
  if (age < 0) return std::nullopt;
  return static_cast<std::int32_t>(age);
}

}  // namespace corvalen
