// A client's age: the one rule every part of the program counts it by (matching, the texts for the
// model, the dashboards, the client list's filter through the SQL function of db/sql_functions;
// the page's calcAge follows it too). Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalen {

// A calendar date in the local time zone.
struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

// Today's date in the local time zone.
LocalDate local_today();

// The age in full years on `today` of a birth date written "year", "year-month" or
// "year-month-day" (split at every "-"): the year difference, less one while that year's birthday
// is still to come (only a date with a month and a day has one). None when the year is no
// optionally signed 32-bit decimal, month or day are not plain digits, the year lies before 1900,
// or the birth date lies after `today`.
std::optional<std::int32_t> age_in_full_years(std::string_view birth_date, const LocalDate& today);

}  // namespace corvalen
