// Birth dates relative to today's local date, so that tests of ages never go stale.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "utils/age.hpp"

namespace corvalen::test {

// "YYYY-MM-DD" of the day `days_from_today` days from today's local date, `years_ago` years back
// (a 29 February kept as written, whatever the year).
inline std::string birth_date(int years_ago, int days_from_today = 0) {
  using namespace std::chrono;
  const LocalDate t = local_today();
  const year_month_day d{sys_days{year{t.year} / month{t.month} / day{t.day}} + days{days_from_today}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()) - years_ago, static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace corvalen::test
