/*
 * Turns stored member data into values the matching steps can compare. JSON texts go through
 * parse_object, which answers anything unusable with an empty object, so the readers after it meet
 * absent keys rather than parse errors. build_initiator_profile ties the parts together: it parses
 * the mate preferences once, extracts keywords, copies the member's own values, reads the stored
 * expectations and only then fills gaps with defaults derived from age, height and income. No
 * state is shared apart from constant tables.
 */
#include "commands/matching/mod.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "models/json_numbers.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {

namespace {

using models::field;

// Ties each filter member to its JSON key. A filter given as an array is read by position, so the
// order of these entries is part of the accepted input; a new member needs an entry here and a
// larger array size.
const std::array<models::Field<MatchFilters>, 16> kFilterFields = {
    field<&MatchFilters::target_gender>("targetGender", ""),
    field<&MatchFilters::age_min>("ageMin", ""),
    field<&MatchFilters::age_max>("ageMax", ""),
    field<&MatchFilters::height_min>("heightMin", ""),
    field<&MatchFilters::height_max>("heightMax", ""),
    field<&MatchFilters::weight_min>("weightMin", ""),
    field<&MatchFilters::weight_max>("weightMax", ""),
    field<&MatchFilters::education>("education", ""),
    field<&MatchFilters::income_min>("incomeMin", ""),
    field<&MatchFilters::income_max>("incomeMax", ""),
    field<&MatchFilters::current_residence>("currentResidence", ""),
    field<&MatchFilters::marital_status>("maritalStatus", ""),
    field<&MatchFilters::has_house>("hasHouse", ""),
    field<&MatchFilters::has_car>("hasCar", ""),
    field<&MatchFilters::is_state_employee>("isStateEmployee", ""),
    field<&MatchFilters::keyword>("keyword", ""),
};

const models::RecordSpec<MatchFilters> kFilterSpec{"MatchFilters", kFilterFields, true};

// Kept as strings because the Chinese marks take several bytes in UTF-8. No entry is the beginning
// of another, so their order does not affect the match.
constexpr std::array<std::string_view, 17> kKeywordSeparators = {
    " ", "，", ",", "。", ".", "、", "！", "!", "？", "?", "；", ";", "：", ":", "\n", "\r", "\t",
};

// Gives the byte length of the separator that starts at byte `i`, or 0 when none does, so the
// caller can use the result both as a test and as the distance to skip. `i` must not exceed the
// size of `s`, or substr throws.
std::size_t separator_at(std::string_view s, std::size_t i) {
  for (std::string_view sep : kKeywordSeparators) {
    if (s.substr(i).starts_with(sep)) return sep.size();
  }
  return 0;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent, malformed and non-object texts all end as an empty object, so callers can look up keys
// without checking the kind first.
nlohmann::json parse_object(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  auto parsed = json_text::parse_stored_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// The default height bounds (minimum, maximum) for an initiator without stored ones.
std::pair<std::int64_t, std::int64_t> default_height_bounds(bool male, std::optional<std::int64_t> own) {
  if (male) {
    if (!own) return {155, 172};
    // An own height of 180 gives 160 to 177; 165 gives 150 to 162, because 145 is lifted to the
    // floor of 150. The saturating sum keeps an extreme stored height from overflowing.
    return {std::max<std::int64_t>(saturating_add(*own, -20), 150), std::max<std::int64_t>(saturating_add(*own, -3), 155)};
  }
  // Reached for every gender text other than "male". An own height of 165 gives 168 to 185; 190
  // gives 193 to 205, the upper bound being capped.
  if (!own) return {168, 185};
  return {std::min<std::int64_t>(saturating_add(*own, 3), 195), std::min<std::int64_t>(saturating_add(*own, 20), 205)};
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum can overflow only when both operands have the same sign, so the sign of `b` alone
    // tells which limit was crossed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::expected<MatchFilters, std::string> match_filters_from_json(const nlohmann::json& value) {
  return models::read_record(kFilterSpec, value);
}

bool char_bigram_similar(std::string_view a, std::string_view b) {
  // Equality is tested first, so two identical one-character texts match although they contain no
  // pair.
  if (a == b) return true;
  // Pairs are formed from whole code points; comparing UTF-8 bytes would let different characters
  // match through bytes they share.
  const std::u32string ca = text::code_points(a);
  const std::u32string cb = text::code_points(b);
  if (ca.size() < 2 || cb.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < ca.size(); ++i) {
    for (std::size_t j = 0; j + 1 < cb.size(); ++j) {
      if (ca[i] == cb[j] && ca[i + 1] == cb[j + 1]) return true;
    }
  }
  return false;
}

std::vector<std::string> extract_keywords(const std::optional<std::string>& self_intro,
                                          const std::optional<std::string>& core_requirements) {
  std::string joined;
  if (self_intro) joined = *self_intro;
  if (core_requirements) {
    // The blank is itself a separator, so the last fragment of the introduction cannot fuse with
    // the first one of the requirements.
    if (self_intro) joined += ' ';
    joined += *core_requirements;
  }
  std::vector<std::string> keywords;
  std::size_t start = 0;
  // Tests the piece from `start` up to `end`: "喜欢旅行，爱 看书" yields "喜欢旅行" and "看书", while "爱" is too
  // short. Repeated fragments stay in the list, and each of them scores separately in
  // soft_score_candidate.
  auto keep = [&](std::size_t end) {
    std::string_view fragment = std::string_view(joined).substr(start, end - start);
    if (text::char_count(fragment) >= 2) keywords.emplace_back(fragment);
  };
  for (std::size_t i = 0; i < joined.size();) {
    if (const std::size_t n = separator_at(joined, i)) {
      keep(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The text rarely ends in a separator, so the piece after the last one has to be tested here.
  keep(joined.size());
  return keywords;
}

bool keyword_matches(std::string_view keyword, std::string_view self_intro) {
  return !self_intro.empty() && self_intro.find(keyword) != std::string_view::npos;
}

std::optional<std::string> self_intro_of(const models::Member& member) {
  return text_member(parse_object(member.extra_profile), "selfIntro");
}

nlohmann::json parse_mate_preferences(const models::Member& member) { return parse_object(member.mate_preferences); }

std::optional<float> json_f32(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  float out = 0;
  models::json_reader::JsonValue<float>::read(*it, out);
  return out;
}

InitiatorProfile build_initiator_profile(const models::Member& initiator, const LocalDate& today) {
  const nlohmann::json prefs = parse_mate_preferences(initiator);
  InitiatorProfile p;
  p.keywords = extract_keywords(self_intro_of(initiator), text_member(prefs, "coreRequirements"));
  if (initiator.birth_date) p.age = age_in_full_years(*initiator.birth_date, today);
  const bool male = initiator.gender == "male";

  p.height = initiator.height;
  p.weight = initiator.weight;
  p.annual_income = initiator.annual_income;
  p.current_residence = initiator.current_residence;
  p.highest_education = initiator.highest_education;
  p.marital_status = initiator.marital_status;
  p.has_house = initiator.has_house;
  p.has_car = initiator.has_car;
  p.is_state_employee = initiator.is_state_employee;

  p.age_min = json_f32(prefs, "mateAgeMin");
  p.age_max = json_f32(prefs, "mateAgeMax");
  const auto height_min = json_f32(prefs, "mateHeightMin");
  const auto height_max = json_f32(prefs, "mateHeightMax");
  p.weight_min = json_f32(prefs, "mateWeightMin");
  p.weight_max = json_f32(prefs, "mateWeightMax");
  p.income_min = json_f32(prefs, "mateIncomeMin");
  // An empty city stays unset; kept as an expectation, it would match no residence and cost every
  // candidate points in city_criterion.
  if (auto city = text_member(prefs, "mateCity"); city && !city->empty()) p.expected_city = std::move(city);
  if (auto it = prefs.find("mateMaritalStatus"); it != prefs.end() && it->is_array()) {
    std::vector<std::string> statuses;
    for (const auto& e : *it) {
      if (e.is_string()) statuses.push_back(e.get<std::string>());
    }
    // An array without any text still sets the member, to an empty list, which marital_criterion
    // treats as no expectation.
    p.accepted_marital_statuses = std::move(statuses);
  }
  p.housing_requirement = text_member(prefs, "mateHousing");
  p.car_requirement = text_member(prefs, "mateCar");
  if (auto it = prefs.find("mateIsStateEmployee"); it != prefs.end() && it->is_boolean()) {
    p.state_employee_requirement = it->get<bool>();
  }

  // Each bound is completed on its own: at age 30 with only a stored minimum of 28 the range is 28
  // to 33. Without a known age a missing bound stays unset and age is not scored.
  if (p.age) {
    if (!p.age_min) p.age_min = static_cast<float>(*p.age) - 5.0f;
    if (!p.age_max) p.age_max = static_cast<float>(*p.age) + 3.0f;
  }
  const auto [default_min, default_max] = default_height_bounds(male, initiator.height);
  p.height_min = height_min.value_or(static_cast<float>(default_min));
  p.height_max = height_max.value_or(static_cast<float>(default_max));
  if (!p.income_min && p.annual_income) {
    // An own income of 30 gives a minimum of 24; a negative income is held at 0.
    p.income_min = std::max(0.8f * static_cast<float>(*p.annual_income), 0.0f);
  }
  return p;
}

}  // namespace corvalen
