// What the phase-one matching shares: the search filter `MatchFilters` and its strict reader, the
// loose city comparison `char_bigram_similar`, the keyword extraction and match, and the
// initiator's scoring profile `InitiatorProfile` (own values, expectations completed with
// defaults, keywords); the age in full years on a calendar date is the program's one age rule
// (utils/age). Used by the hard filter, the soft score and the preview command
// (commands/matching/phase1).
// Everything here is computed in memory on values the caller holds; pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/member.hpp"
#include "models/record_fields.hpp"
#include "utils/age.hpp"

namespace corvalen {

// ---- the search filter ----------------------------------------------------------------------------

// The filter of one phase-one search; the same fields, filled from a candidate's mate preferences,
// are the requirements of the reverse direction. Every field may be unset.
struct MatchFilters {
  std::optional<std::string> target_gender;  // "male" / "female"
  std::optional<std::int64_t> age_min;
  std::optional<std::int64_t> age_max;
  std::optional<std::int64_t> height_min;
  std::optional<std::int64_t> height_max;
  std::optional<std::int64_t> weight_min;
  std::optional<std::int64_t> weight_max;
  std::optional<std::string> education;
  std::optional<std::int64_t> income_min;
  std::optional<std::int64_t> income_max;
  std::optional<std::string> current_residence;
  std::optional<std::vector<std::string>> marital_status;
  std::optional<bool> has_house;
  std::optional<bool> has_car;
  std::optional<bool> is_state_employee;
  std::optional<std::string> keyword;

  bool operator==(const MatchFilters&) const = default;
};

// Reads the page's filter object: keys "targetGender" ... "keyword" matched exactly, unknown keys
// ignored, null an unset field; integers must be JSON integers within i64, texts strings, flags
// booleans, "maritalStatus" an array of strings. An array is read by position (16 fields). Fails
// with the record reader's message (models/record_fields).
std::expected<MatchFilters, std::string> match_filters_from_json(const nlohmann::json& value);

// ---- texts ------------------------------------------------------------------------------------------

// Whether two texts are the same, or share a pair of adjacent characters (北京 and 北京市: true;
// 北京 and 南京: false). A text of fewer than two characters shares no pair.
bool char_bigram_similar(std::string_view a, std::string_view b);

// The keywords of an initiator: the self introduction and the core requirements (either may be
// absent) joined by a blank, cut at blanks, line breaks, tabs and the Chinese and Latin
// punctuation ，,。.、！!？?；;：:, keeping every fragment of at least two characters, in order.
std::vector<std::string> extract_keywords(const std::optional<std::string>& self_intro,
                                          const std::optional<std::string>& core_requirements);

// Whether `keyword` occurs, byte for byte, in a candidate's self introduction (never in an empty one).
bool keyword_matches(std::string_view keyword, std::string_view self_intro);

// The text member "selfIntro" of a member's extended profile; none when the profile is absent, not
// a JSON object or the member is not a text.
std::optional<std::string> self_intro_of(const models::Member& member);

// A member's mate preferences parsed: an empty object when they are absent or not valid JSON.
nlohmann::json parse_mate_preferences(const models::Member& member);

// a + b, held at the limits of the 64-bit range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// A JSON number (integer or fractional) as a 32-bit float; none for every other kind.
std::optional<float> json_f32(const nlohmann::json& object, std::string_view key);

// ---- the initiator's scoring profile ----------------------------------------------------------------

struct InitiatorProfile {
  // The initiator's own values.
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> weight;
  std::optional<std::int64_t> annual_income;
  std::optional<std::int32_t> age;
  std::optional<std::string> current_residence;
  std::optional<std::string> highest_education;
  std::optional<std::string> marital_status;
  std::optional<bool> has_house;
  std::optional<bool> has_car;
  std::optional<bool> is_state_employee;
  // What the initiator expects of a partner.
  std::optional<float> age_min;
  std::optional<float> age_max;
  float height_min = 0;
  float height_max = 0;
  std::optional<float> weight_min;
  std::optional<float> weight_max;
  std::optional<float> income_min;
  std::optional<std::string> expected_city;
  std::optional<std::vector<std::string>> accepted_marital_statuses;
  std::optional<std::string> housing_requirement;
  std::optional<std::string> car_requirement;
  std::optional<bool> state_employee_requirement;
  std::vector<std::string> keywords;
};

// The profile of `initiator` on `today`: stored expectations, then the defaults (age bounds
// age − 5 and age + 3, height bounds from gender and own height, income minimum 0.8 × own income).
// Cannot fail: malformed preferences count as none.
InitiatorProfile build_initiator_profile(const models::Member& initiator, const LocalDate& today);

}  // namespace corvalen
