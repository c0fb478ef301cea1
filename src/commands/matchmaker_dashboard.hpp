// Texts about clients for AI prompts: the age of a client from the birth date. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvalen {

// The age in whole years as decimal text: `current_year` minus the year written before the first
// "-" of the birth date (an optionally signed 32-bit number), when that year is from 1900 to
// `current_year`; "未知" for no date or any other year. Month and day play no part.
std::string age_from_birth_date(std::optional<std::string_view> birth_date, int current_year);
// The same against the current calendar year of the local clock.
std::string age_from_birth_date(std::optional<std::string_view> birth_date);

}  // namespace corvalen
