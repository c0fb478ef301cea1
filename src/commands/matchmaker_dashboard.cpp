#include "commands/matchmaker_dashboard.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace corvalen {
namespace {

constexpr std::string_view kUnknown = "未知";

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

std::string age_from_birth_date(std::optional<std::string_view> birth_date, int current_year) {
  if (!birth_date) return std::string(kUnknown);
  // The piece ends before the first "-", so a sign can only be a plus, which from_chars refuses.
  std::string_view year_text = birth_date->substr(0, birth_date->find('-'));
  if (year_text.starts_with('+')) year_text.remove_prefix(1);
  std::int32_t year = 0;
  auto [end, ec] = std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
  if (ec != std::errc() || end != year_text.data() + year_text.size()) return std::string(kUnknown);
  if (year < 1900 || year > current_year) return std::string(kUnknown);
  return std::to_string(current_year - year);
}

std::string age_from_birth_date(std::optional<std::string_view> birth_date) {
  return age_from_birth_date(birth_date, local_year());
}

}  // namespace corvalen
