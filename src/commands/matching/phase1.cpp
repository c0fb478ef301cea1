/*
 * Finds partners for one initiator and returns a ranked list together with the rejected rows and
 * their reasons. A coarse SQL query supplies the rows; each then passes a two-way hard filter, the
 * candidate against the search filter and the initiator against the candidate's stored
 * preferences. Rows that pass are scored criterion by criterion in both directions, and the total
 * takes one value per criterion. The search filter steers only the query and the hard filter,
 * while the score works from the initiator's profile. One `today` is handed through every age
 * calculation, so filter and score agree on ages.
 */
#include "commands/matching/phase1.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "commands/crm/crm_core.hpp"
#include "commands/crm/crm_search.hpp"
#include "models/json_numbers.hpp"
#include "models/member.hpp"

namespace corvalen {

namespace {

using nlohmann::json;
using Reason = HardFilterReason;

// Used as the cause in the error message when the initiator's id has no row, so a missing member
// is reported in the same form as a failed read.
constexpr std::string_view kRowNotFound = "no rows returned by a query that expected to return at least one row";
// The limit applies in the query, before the hard filter, so rejected rows use up places and fewer
// than 100 candidates may reach scoring.
constexpr std::size_t kCandidateRows = 100;
// Applied after sorting, and to the scored list only; the list of rejected rows is not shortened
// by it.
constexpr std::size_t kRankedCandidates = 40;

// Ordered from lowest to highest. The index is the level that the hard filter compares and the
// score subtracts, so a new rung must be put in its proper place and shifts every distance across
// it.
constexpr std::array<std::string_view, 5> kEducationLadder = {"高中", "大专", "本科", "硕士", "博士"};

// The text must equal a rung exactly; any other wording has no level, and the callers then skip
// the comparison instead of failing the member.
std::optional<std::size_t> education_level(std::string_view text) {
  auto it = std::find(kEducationLadder.begin(), kEducationLadder.end(), text);
  if (it == kEducationLadder.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kEducationLadder.begin());
}

// A text counts only when it is not empty.
const std::string* present(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, "/")); }

// ---- hard filter ----------------------------------------------------------------------------------

struct NumericKind {
  std::string_view title;
  std::string_view unit;
};

NumericKind numeric_kind(Reason::Kind kind) {
  switch (kind) {
    case Reason::Kind::Age: return {"年龄", "岁"};
    case Reason::Kind::Height: return {"身高", "cm"};
    case Reason::Kind::Weight: return {"体重", "kg"};
    // Income is the one kind left here, since HardFilterReason::text asks only for the four
    // numeric kinds.
    default: return {"收入", "万"};
  }
}

// `value` stays empty when the member gave none, which is how the message later tells "未填写" from a
// number out of range.
Reason numeric_reason(Reason::Kind kind, bool upper, std::int64_t bound, std::optional<std::int64_t> value,
                      std::string_view party) {
  Reason r;
  r.kind = kind;
  r.upper_bound = upper;
  r.bound = bound;
  r.member_value = value;
  r.party = party;
  return r;
}

Reason text_reason(Reason::Kind kind, std::string required, std::optional<std::string> value, std::string_view party) {
  Reason r;
  r.kind = kind;
  r.required = std::move(required);
  r.member_text = std::move(value);
  r.party = party;
  return r;
}

// One bound of a numeric rule: the reason when it fails, none when it passes or is not set.
std::optional<Reason> bound_rule(Reason::Kind kind, bool upper, const std::optional<std::int64_t>& bound,
                                 const std::optional<std::int64_t>& value, bool strict, std::string_view party) {
  if (!bound) return std::nullopt;
  // A missing value fails only under the strict rule, and the reason then carries no value. Under
  // the lenient rule it counts as passing.
  if (!value) return strict ? std::optional(numeric_reason(kind, upper, *bound, std::nullopt, party)) : std::nullopt;
  // Both bounds are inclusive: with a minimum of 165, a value of 165 passes and 164 fails.
  const bool fails = upper ? *value > *bound : *value < *bound;
  if (fails) return numeric_reason(kind, upper, *bound, value, party);
  return std::nullopt;
}

// Turns an empty stored text into an absent one, so a blank field is handled as unanswered: it
// fails the strict check as "未填写" and is skipped by the lenient one.
std::optional<std::string> present_text(const std::optional<std::string>& v) {
  if (const auto* t = present(v)) return *t;
  return std::nullopt;
}

// A requirement of true, tested against a flag: false fails, missing fails only when strict.
std::optional<Reason> flag_rule(Reason::Kind kind, const std::optional<bool>& required, const std::optional<bool>& value,
                                bool strict, std::string_view party) {
  // Unset and false both mean no requirement, so nobody is rejected for having a house, a car or a
  // state job.
  if (!required.value_or(false)) return std::nullopt;
  if (value ? !*value : strict) {
    Reason r;
    r.kind = kind;
    r.party = party;
    if (value) r.member_text = "无";  // none: the answer is still open (待确认)
    return r;
  }
  return std::nullopt;
}

// An integer read leniently from mate preferences: a JSON integer within i64, else unset.
std::optional<std::int64_t> preference_integer(const json& prefs, std::string_view key) {
  auto it = prefs.find(key);
  // A number written as 30.0 is a JSON float and leaves the bound unset here, although the score
  // still reads the same key through json_f32.
  if (it == prefs.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
  std::int64_t out = 0;
  // A result that tests true reports a failed read, for instance a number outside the 64-bit
  // range.
  if (models::json_reader::JsonValue<std::int64_t>::read(*it, out)) return std::nullopt;
  return out;
}

// Any JSON number cut toward zero, held at the limits of the 64-bit range.
std::optional<std::int64_t> preference_truncated(const json& prefs, std::string_view key) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_number()) return std::nullopt;
  // nlohmann counts unsigned numbers as integers too, so this test must come before
  // is_number_integer; otherwise a value above the signed limit would be converted instead of
  // being held at it.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = it->get<double>();
  if (std::isnan(d)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. The constant is 2^63, one above the largest signed value, and is exact as a
  // double.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::string> preference_text(const json& prefs, std::string_view key) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The non-empty texts of an array, in order; none when it is no array or none remain.
std::optional<std::vector<std::string>> preference_texts(const json& prefs, std::string_view key) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool preference_is(const json& prefs, std::string_view key, std::string_view text) {
  auto it = prefs.find(key);
  return it != prefs.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// True only for the two known gender texts; any other wording on either side gives false.
bool same_gender_sought(std::string_view own, std::string_view sought) {
  return (own == "male" && sought == "male") || (own == "female" && sought == "female");
}

// `reason` is a failure that can be shown to the user, `incompatible` one that removes the
// candidate without a message. check_reverse_preferences never sets both.
struct ReverseCheck {
  std::optional<Reason> reason;
  bool incompatible = false;
};

// Reads the candidate's wishes as a filter on the initiator. The first unmet wish ends the check,
// so the gender comparison runs only when all the others hold or cannot be decided.
ReverseCheck check_reverse_preferences(const models::Member& candidate, const models::Member& initiator,
                                       const std::optional<std::string>& filter_target_gender, const LocalDate& today) {
  if (!candidate.mate_preferences) return {};
  const MatchFilters wanted = reverse_requirements(parse_mate_preferences(candidate));
  // The lenient rule means a value the initiator never filled in is not held against the pair.
  if (auto r = check_requirements(initiator, wanted, Strictness::Lenient, kInitiatorParty, today)) return {std::move(r)};
  if (!wanted.target_gender) return {};
  const bool candidate_same = same_gender_sought(candidate.gender, *wanted.target_gender);
  const std::string_view ft = filter_target_gender ? std::string_view(*filter_target_gender) : std::string_view();
  // Any initiator gender other than "male" counts as female here. Without a target gender in the
  // search filter the result is false, so a candidate who seeks their own gender is then dropped.
  const bool initiator_same = (ft == "male" && initiator.gender == "male") || (ft == "female" && initiator.gender != "male");
  // Candidate and initiator must agree on whether a same-gender partner is sought. A woman seeking
  // "male" and a male initiator whose filter says "female" both give false and stay together; a
  // man seeking "male" gives true against the same initiator and is dropped.
  return {std::nullopt, candidate_same != initiator_same};
}

// ---- soft score -----------------------------------------------------------------------------------

// Whose value is compared (self) with whose expectation (other) in a detail text.
struct Side {
  std::string_view self;
  std::string_view other;
};
// Forward measures the candidate against the initiator's expectation, reverse the initiator
// against the candidate's. Passing the wrong one leaves the score unchanged but swaps the parties
// in the detail text.
constexpr Side kForward{kCandidateParty, kInitiatorParty};
constexpr Side kReverse{kInitiatorParty, kCandidateParty};

// The default value, 0 without a detail, means the criterion did not apply. A value exactly on a
// bound also scores 0 but carries a detail.
struct Criterion {
  float score = 0;
  std::optional<std::string> detail;
};

// A float rounded to a whole number, exact halves to the even neighbour (6.5 prints 6, 7.5 prints 8).
std::string rounded(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.0f}", std::nearbyint(v));
}

// A bound cut toward zero (165.5 prints 165), held at the 64-bit limits.
std::string cut(float v) {
  if (std::isnan(v)) return "0";
  // Out-of-range values are answered before the cast below, which would be undefined for them.
  if (v >= 9223372036854775808.0f) return fmt::format("{}", std::numeric_limits<std::int64_t>::max());
  if (v <= -9223372036854775808.0f) return fmt::format("{}", std::numeric_limits<std::int64_t>::min());
  return fmt::format("{}", static_cast<std::int64_t>(v));
}

// Inside the range only `score` and `percent` are filled, outside only `score`, `deviation` and
// `penalty`; the detail text picks its wording by `inside`.
struct RangeScore {
  bool inside = false;
  float score = 0;
  float percent = 0;
  float deviation = 0;
  float penalty = 0;
};

// Inside [lo, hi]: 10 at the middle down to 0 at either bound (10 when the bounds are equal).
// Outside: minus (5 + k × distance), at most 10.
RangeScore range_rule(float x, float lo, float hi, float k) {
  RangeScore r;
  if (lo <= x && x <= hi) {
    r.inside = true;
    const float half = (hi - lo) * 0.5f;
    // Equal bounds give a half width of 0, which must not be used as a divisor.
    if (half > 0.0f) {
      // For 25 to 35 the middle is 30 and the half width 5, so 33 has a closeness of 1 − 3/5 = 0.4
      // and scores 4, shown as 40 %.
      const float closeness = std::fmax(0.0f, 1.0f - std::fabs(x - (lo + hi) * 0.5f) / half);
      r.score = 10.0f * closeness;
    } else {
      r.score = 10.0f;
    }
    r.percent = r.score > 0.0f ? r.score / 10.0f * 100.0f : 0.0f;
    return r;
  }
  r.deviation = x < lo ? lo - x : x - hi;
  // Just outside the range the loss is already about 5. With `k` = 1 and a range of 25 to 35, 38
  // lies 3 away and scores −8; from a distance of 5 on it stays at −10.
  r.penalty = std::fmin(5.0f + k * r.deviation, 10.0f);
  r.score = -r.penalty;
  return r;
}

// Age, height and weight between two bounds.
Criterion range_criterion(Side side, std::int64_t x, float lo, float hi, float k, std::string_view unit,
                          std::string_view deviation_unit) {
  const RangeScore r = range_rule(static_cast<float>(x), lo, hi, k);
  if (r.inside) {
    return {r.score, fmt::format("{} {} {}，{}期望 {}-{} {}（趋近度 {}%）", side.self, x, unit, side.other, cut(lo), cut(hi),
                                 unit, rounded(r.percent))};
  }
  return {r.score, fmt::format("{} {} {}，超出{}期望 {}-{} {}（偏差 {} {}，扣 {} 分）", side.self, x, unit, side.other,
                               cut(lo), cut(hi), unit, rounded(r.deviation), deviation_unit, rounded(r.penalty))};
}

Criterion age_criterion(Side side, std::optional<std::int32_t> age, std::optional<float> lo, std::optional<float> hi) {
  // Needs the age and both bounds; with one bound alone nothing is scored.
  if (!age || !lo || !hi) return {};
  return range_criterion(side, *age, *lo, *hi, 1.0f, "岁", "年");
}

Criterion weight_criterion(Side side, std::optional<std::int64_t> weight, std::optional<float> lo,
                           std::optional<float> hi) {
  if (!weight || !lo || !hi) return {};
  // The factor 0.3 makes weight milder than age: 80 kg against 50 to 70 is 10 off and scores −(5 +
  // 3) = −8.
  return range_criterion(side, *weight, *lo, *hi, 0.3f, "kg", "kg");
}

// Both bounds: the range rule. A minimum alone: 0 at the minimum up to 10 at 20 cm above it;
// below it minus (5 + 0.5 × shortfall), at most 10.
Criterion height_criterion(Side side, std::optional<std::int64_t> height, std::optional<float> lo,
                           std::optional<float> hi) {
  // A maximum without a minimum is not scored. The profile of the initiator has both bounds in
  // every case, so the branch for a minimum alone serves the reverse direction.
  if (!height || !lo) return {};
  if (hi) return range_criterion(side, *height, *lo, *hi, 0.5f, "cm", "cm");
  const float x = static_cast<float>(*height);
  if (x >= *lo) {
    const float over = x - *lo;
    // With a minimum of 165, a height of 177 is 12 over, giving 12/20 = 0.6 and a score of 6.
    const float r = std::fmin(over / 20.0f, 1.0f);
    return {10.0f * r, fmt::format("{} {} cm，{}最低期望 {} cm（超出 {} cm，趋近度 {}%）", side.self, *height, side.other,
                                   cut(*lo), rounded(over), rounded(100.0f * r))};
  }
  const float shortfall = *lo - x;
  // A shortfall of 4 cm costs 5 + 2 = 7 points; the cap of 10 is reached at 10 cm.
  const float penalty = std::fmin(5.0f + 0.5f * shortfall, 10.0f);
  return {-penalty, fmt::format("{} {} cm，低于{}最低期望 {} cm（差 {} cm，扣 {} 分）", side.self, *height, side.other,
                                cut(*lo), rounded(shortfall), rounded(penalty))};
}

// At or above the minimum: up to 8 at 30 万 above it; below it minus (3 + 0.3 × shortfall), at most 10.
Criterion income_criterion(Side side, std::optional<std::int64_t> income, std::optional<float> minimum) {
  if (!income || !minimum) return {};
  const float x = static_cast<float>(*income);
  if (x >= *minimum) {
    // With a minimum of 20, an income of 35 is 15 over, giving 15/30 = 0.5 and a score of 4.
    const float r = std::fmin(std::fmax(x - *minimum, 0.0f) / 30.0f, 1.0f);
    return {8.0f * r, fmt::format("{} {} 万，{}期望 ≥{} 万（趋近度 {}%）", side.self, *income, side.other, cut(*minimum),
                                  rounded(100.0f * r))};
  }
  const float shortfall = *minimum - x;
  // An income of 10 against a minimum of 20 costs 3 + 0.3 × 10 = 6 points.
  const float penalty = std::fmin(3.0f + 0.3f * shortfall, 10.0f);
  return {-penalty, fmt::format("{} {} 万，低于{}期望 {} 万（差 {} 万，扣 {} 分）", side.self, *income, side.other,
                                cut(*minimum), rounded(shortfall), rounded(penalty))};
}

// Scores 5 for a match by the loose city comparison and −2 otherwise. Both callers leave an empty
// expected city unset, so it never counts as a mismatch.
Criterion city_criterion(Side side, const std::optional<std::string>& residence,
                         const std::optional<std::string>& expected) {
  if (!residence || !expected) return {};
  const bool same = char_bigram_similar(*expected, *residence);
  return {same ? 5.0f : -2.0f,
          fmt::format("{} {}，{}期望 {}（{}）", side.self, *residence, side.other, *expected, same ? "同城" : "不同城")};
}

Criterion marital_criterion(Side side, const std::optional<std::string>& status,
                            const std::optional<std::vector<std::string>>& accepted) {
  // An empty list means no expectation. The check is needed because the initiator's profile can
  // hold one, and every status would count as a mismatch against it.
  if (!status || !accepted || accepted->empty()) return {};
  const bool match = std::find(accepted->begin(), accepted->end(), *status) != accepted->end();
  return {match ? 3.0f : -3.0f,
          fmt::format("{} {}，{}接受 {}（{}）", side.self, *status, side.other, joined(*accepted), match ? "匹配" : "不匹配")};
}

// Housing, car and state employment: 2 when the required flag holds, −3 when it does not.
struct FlagWords {
  std::string_view has;
  std::string_view lacks;
  std::string_view requirement;
};
constexpr FlagWords kHouseWords{"有房", "无房", "有房"};
constexpr FlagWords kCarWords{"有车", "无车", "有车"};
constexpr FlagWords kStateWords{"是体制内", "非体制内", "体制内"};

Criterion flag_criterion(Side side, bool required, const std::optional<bool>& value, const FlagWords& words) {
  // A flag the member has not answered scores nothing, so a gap in the record costs no points
  // here.
  if (!required || !value) return {};
  return {*value ? 2.0f : -3.0f, fmt::format("{}{}，{}要求{}（{}）", side.self, *value ? words.has : words.lacks,
                                             side.other, words.requirement, *value ? "匹配" : "不匹配")};
}

// What a candidate's stored mate preferences expect of the initiator, without defaults.
struct CandidateExpectations {
  std::optional<float> age_min, age_max, height_min, height_max, weight_min, weight_max, income_min;
  std::optional<std::string> city;
  std::optional<std::vector<std::string>> marital;
  bool house = false;
  bool car = false;
  bool state_employee = false;
};

// Unlike build_initiator_profile it fills no gaps: an expectation the candidate did not store
// makes the reverse criterion score 0, and the forward score alone then counts.
CandidateExpectations candidate_expectations(const models::Member& candidate) {
  const json prefs = parse_mate_preferences(candidate);
  CandidateExpectations e;
  e.age_min = json_f32(prefs, "mateAgeMin");
  e.age_max = json_f32(prefs, "mateAgeMax");
  e.height_min = json_f32(prefs, "mateHeightMin");
  e.height_max = json_f32(prefs, "mateHeightMax");
  e.weight_min = json_f32(prefs, "mateWeightMin");
  e.weight_max = json_f32(prefs, "mateWeightMax");
  e.income_min = json_f32(prefs, "mateIncomeMin");
  e.city = preference_text(prefs, "mateCity");
  e.marital = preference_texts(prefs, "mateMaritalStatus");
  // Only this exact text is a demand; any other wording counts as no requirement, just as in
  // reverse_requirements.
  e.house = preference_is(prefs, "mateHousing", "要求有房");
  e.car = preference_is(prefs, "mateCar", "要求有车");
  auto it = prefs.find("mateIsStateEmployee");
  e.state_employee = it != prefs.end() && it->is_boolean() && it->get<bool>();
  return e;
}

// One way only: the two members' own highest education, 5 on the same rung down to −2 three apart.
void education_criterion(const std::optional<std::string>& own, const std::optional<std::string>& other,
                         SoftScoreBreakdown& b) {
  if (!own || !other) return;
  const auto a = education_level(*own);
  const auto c = education_level(*other);
  // A text that is not on the ladder leaves the score at its default instead of counting as a
  // distance.
  if (!a || !c) return;
  // The levels are unsigned, so the smaller is taken from the larger to avoid wrapping. 本科 (2) and
  // 博士 (4) are 2 apart and score 0.
  const std::size_t d = *a > *c ? *a - *c : *c - *a;
  b.education_score = d == 0 ? 5.0f : d == 1 ? 2.0f : d == 2 ? 0.0f : -2.0f;
  b.education_match = d == 0;
}

// What a two-way criterion adds: the one score that applied, or the lower of two.
float combined(float forward, float reverse) {
  // A score of 0 is read as not applied. So 10 and 0 give 10, 8 and 3 give 3, and 4 and −6 give
  // −6: the less satisfied side decides once both have a say.
  if (forward == 0.0f && reverse == 0.0f) return 0.0f;
  if (forward == 0.0f || reverse == 0.0f) return forward + reverse;
  return std::fmin(forward, reverse);
}

void set(float& score, std::optional<std::string>& detail, Criterion c) {
  score = c.score;
  detail = std::move(c.detail);
}

using models::field;

// Ties the members of the breakdown to their JSON keys. to_json works from this table, so a member
// missing here does not reach the output; adding one also means raising the array size.
const std::array<models::Field<SoftScoreBreakdown>, 40> kBreakdownFields = {
    field<&SoftScoreBreakdown::keyword_score>("keywordScore", ""),
    field<&SoftScoreBreakdown::matched_keywords>("matchedKeywords", ""),
    field<&SoftScoreBreakdown::age_score>("ageScore", ""),
    field<&SoftScoreBreakdown::age_detail>("ageDetail", ""),
    field<&SoftScoreBreakdown::height_score>("heightScore", ""),
    field<&SoftScoreBreakdown::height_detail>("heightDetail", ""),
    field<&SoftScoreBreakdown::education_score>("educationScore", ""),
    field<&SoftScoreBreakdown::education_match>("educationMatch", ""),
    field<&SoftScoreBreakdown::income_score>("incomeScore", ""),
    field<&SoftScoreBreakdown::income_detail>("incomeDetail", ""),
    field<&SoftScoreBreakdown::city_score>("cityScore", ""),
    field<&SoftScoreBreakdown::city_detail>("cityDetail", ""),
    field<&SoftScoreBreakdown::weight_score>("weightScore", ""),
    field<&SoftScoreBreakdown::weight_detail>("weightDetail", ""),
    field<&SoftScoreBreakdown::marital_score>("maritalScore", ""),
    field<&SoftScoreBreakdown::marital_detail>("maritalDetail", ""),
    field<&SoftScoreBreakdown::housing_score>("housingScore", ""),
    field<&SoftScoreBreakdown::housing_detail>("housingDetail", ""),
    field<&SoftScoreBreakdown::car_score>("carScore", ""),
    field<&SoftScoreBreakdown::car_detail>("carDetail", ""),
    field<&SoftScoreBreakdown::state_employee_score>("stateEmployeeScore", ""),
    field<&SoftScoreBreakdown::state_employee_detail>("stateEmployeeDetail", ""),
    field<&SoftScoreBreakdown::reverse_age_score>("reverseAgeScore", ""),
    field<&SoftScoreBreakdown::reverse_age_detail>("reverseAgeDetail", ""),
    field<&SoftScoreBreakdown::reverse_height_score>("reverseHeightScore", ""),
    field<&SoftScoreBreakdown::reverse_height_detail>("reverseHeightDetail", ""),
    field<&SoftScoreBreakdown::reverse_income_score>("reverseIncomeScore", ""),
    field<&SoftScoreBreakdown::reverse_income_detail>("reverseIncomeDetail", ""),
    field<&SoftScoreBreakdown::reverse_city_score>("reverseCityScore", ""),
    field<&SoftScoreBreakdown::reverse_city_detail>("reverseCityDetail", ""),
    field<&SoftScoreBreakdown::reverse_weight_score>("reverseWeightScore", ""),
    field<&SoftScoreBreakdown::reverse_weight_detail>("reverseWeightDetail", ""),
    field<&SoftScoreBreakdown::reverse_marital_score>("reverseMaritalScore", ""),
    field<&SoftScoreBreakdown::reverse_marital_detail>("reverseMaritalDetail", ""),
    field<&SoftScoreBreakdown::reverse_housing_score>("reverseHousingScore", ""),
    field<&SoftScoreBreakdown::reverse_housing_detail>("reverseHousingDetail", ""),
    field<&SoftScoreBreakdown::reverse_car_score>("reverseCarScore", ""),
    field<&SoftScoreBreakdown::reverse_car_detail>("reverseCarDetail", ""),
    field<&SoftScoreBreakdown::reverse_state_employee_score>("reverseStateEmployeeScore", ""),
    field<&SoftScoreBreakdown::reverse_state_employee_detail>("reverseStateEmployeeDetail", ""),
};

const models::RecordSpec<SoftScoreBreakdown> kBreakdownSpec{"SoftScoreBreakdown", kBreakdownFields, false};

// ---- the preview ----------------------------------------------------------------------------------

// The year difference only; the hard filter applies the exact age.
constexpr std::string_view kYearDifference =
    " AND (CAST(strftime('%Y','now') AS INTEGER) - CAST(substr(birth_date,1,4) AS INTEGER))";

// An unset bound adds no condition. Once a bound is set, a row whose column is NULL is left out as
// well, because an SQL comparison with NULL is not true.
void int_condition(db::SqlBuilder& b, std::string_view condition, const std::optional<std::int64_t>& v) {
  if (v) b.push(condition).push_bind(*v);
}

}  // namespace

// Builds the sentence shown for a rejected row from the fields its kind uses. A minimum age of 25
// missed at 23 reads "年龄不符：要求25岁以上", followed by the party and "23岁".
std::string HardFilterReason::text() const {
  switch (kind) {
    case Kind::Age:
    case Kind::Height:
    case Kind::Weight:
    case Kind::Income: {
      const auto [title, unit] = numeric_kind(kind);
      const std::string_view side = upper_bound ? "以下" : "以上";
      if (!member_value) return fmt::format("{}不符：要求{}{}{}，{}未填写", title, bound, unit, side, party);
      return fmt::format("{}不符：要求{}{}{}，{}{}{}", title, bound, unit, side, party, *member_value, unit);
    }
    case Kind::Education:
      return fmt::format("学历不符：要求{}及以上，{}{}", required, party, member_text.value_or("未填写"));
    case Kind::City: return fmt::format("城市不符：要求{}，{}{}", required, party, member_text.value_or("未填写"));
    case Kind::MaritalStatus:
      return fmt::format("婚史不符：接受{}，{}{}", joined(accepted), party, member_text.value_or("未填写"));
    // Only the presence of `member_text` matters for the three flag kinds: flag_rule sets it when
    // the member answered no and leaves it empty when there was no answer.
    case Kind::House: return fmt::format("房产不符：要求有房，{}{}", party, member_text ? "无房" : "未填写");
    case Kind::Car: return fmt::format("车辆不符：要求有车，{}{}", party, member_text ? "无车" : "未填写");
    case Kind::StateEmployment:
      return fmt::format("体制不符：要求在编，{}{}", party, member_text ? "非在编" : "未填写");
  }
  return {};
}

// Tests the requirements in a fixed order and returns the first that fails, so the order decides
// which reason the user sees. The keyword and target gender of the filter are not tested here:
// candidate_prefilter applies both, and check_reverse_preferences looks at the gender again.
std::optional<HardFilterReason> check_requirements(const models::Member& member, const MatchFilters& req,
                                                   Strictness strictness, std::string_view party,
                                                   const LocalDate& today) {
  const bool strict = strictness == Strictness::Strict;
  if (req.age_min || req.age_max) {
    std::optional<std::int64_t> age;
    if (member.birth_date) age = age_in_full_years(*member.birth_date, today);
    // An age that cannot be determined fails under the strict rule and skips both bounds under the
    // lenient one.
    if (age || strict) {
      if (auto r = bound_rule(Reason::Kind::Age, false, req.age_min, age, strict, party)) return r;
      if (auto r = bound_rule(Reason::Kind::Age, true, req.age_max, age, strict, party)) return r;
    }
  }
  if (auto r = bound_rule(Reason::Kind::Height, false, req.height_min, member.height, strict, party)) return r;
  if (auto r = bound_rule(Reason::Kind::Height, true, req.height_max, member.height, strict, party)) return r;
  if (auto r = bound_rule(Reason::Kind::Weight, false, req.weight_min, member.weight, strict, party)) return r;
  if (auto r = bound_rule(Reason::Kind::Weight, true, req.weight_max, member.weight, strict, party)) return r;
  if (const auto* required = present(req.education)) {
    const auto own = present_text(member.highest_education);
    if (!own) {
      if (strict) return text_reason(Reason::Kind::Education, *required, std::nullopt, party);
    } else {
      const auto want = education_level(*required);
      const auto have = education_level(*own);
      // Compared only when both texts are on the ladder: a required 硕士 (3) rejects 本科 (2) and
      // accepts 博士 (4).
      if (want && have && *have < *want) return text_reason(Reason::Kind::Education, *required, own, party);
    }
  }
  if (auto r = bound_rule(Reason::Kind::Income, false, req.income_min, member.annual_income, strict, party)) return r;
  if (auto r = bound_rule(Reason::Kind::Income, true, req.income_max, member.annual_income, strict, party)) return r;
  if (const auto* city = present(req.current_residence)) {
    const auto own = present_text(member.current_residence);
    if (!own) {
      if (strict) return text_reason(Reason::Kind::City, *city, std::nullopt, party);
    } else if (!char_bigram_similar(*city, *own)) {
      return text_reason(Reason::Kind::City, *city, own, party);
    }
  }
  if (req.marital_status && !req.marital_status->empty()) {
    const auto& accepted = *req.marital_status;
    const auto own = present_text(member.marital_status);
    // An answered status must be in the list; an unanswered one fails only when strict.
    if (own ? std::find(accepted.begin(), accepted.end(), *own) == accepted.end() : strict) {
      Reason r = text_reason(Reason::Kind::MaritalStatus, {}, own, party);
      // The accepted list travels separately from `required`, which stays empty for this kind,
      // because the message joins all the entries.
      r.accepted = accepted;
      return r;
    }
  }
  if (auto r = flag_rule(Reason::Kind::House, req.has_house, member.has_house, strict, party)) return r;
  if (auto r = flag_rule(Reason::Kind::Car, req.has_car, member.has_car, strict, party)) return r;
  if (auto r = flag_rule(Reason::Kind::StateEmployment, req.is_state_employee, member.is_state_employee, strict, party))
    return r;
  return std::nullopt;
}

// Translates a candidate's preferences into the filter type, so check_requirements can serve both
// directions. Values of the wrong kind become unset fields, meaning a malformed wish is ignored
// rather than rejecting the initiator.
MatchFilters reverse_requirements(const nlohmann::json& prefs) {
  MatchFilters f;
  if (!prefs.is_object()) return f;
  f.age_min = preference_integer(prefs, "mateAgeMin");
  f.age_max = preference_integer(prefs, "mateAgeMax");
  f.height_min = preference_integer(prefs, "mateHeightMin");
  f.height_max = preference_integer(prefs, "mateHeightMax");
  f.weight_min = preference_integer(prefs, "mateWeightMin");
  f.weight_max = preference_integer(prefs, "mateWeightMax");
  // Income bounds accept fractions and cut them, 20.5 to 20, whereas a fractional age, height or
  // weight bound stays unset.
  f.income_min = preference_truncated(prefs, "mateIncomeMin");
  f.income_max = preference_truncated(prefs, "mateIncomeMax");
  f.education = preference_text(prefs, "mateEducation");
  f.current_residence = preference_text(prefs, "mateCity");
  f.marital_status = preference_texts(prefs, "mateMaritalStatus");
  if (preference_is(prefs, "mateHousing", "要求有房")) f.has_house = true;
  if (preference_is(prefs, "mateCar", "要求有车")) f.has_car = true;
  if (auto it = prefs.find("mateIsStateEmployee"); it != prefs.end() && it->is_boolean()) {
    f.is_state_employee = it->get<bool>();
  }
  f.target_gender = preference_text(prefs, "targetGender");
  return f;
}

// Combines both directions into one of three outcomes. Both checks run even when the first fails,
// so that a rejected row can name the reasons of both sides.
HardFilterOutcome hard_filter_check(const models::Member& candidate, const models::Member& initiator,
                                    const MatchFilters& filter, const LocalDate& today) {
  const auto forward = check_requirements(candidate, filter, Strictness::Strict, kCandidateParty, today);
  const ReverseCheck reverse = check_reverse_preferences(candidate, initiator, filter.target_gender, today);
  // Tested before the other outcomes: an incompatible candidate disappears from the result even if
  // the forward check had a reason to show.
  if (reverse.incompatible) return {HardFilterOutcome::Kind::Dropped, {}};
  if (!forward && !reverse.reason) return {HardFilterOutcome::Kind::Passed, {}};
  std::string reason;
  if (forward) reason = forward->text();
  // With two failures the candidate's reason comes first and the initiator's follows after "；".
  if (reverse.reason) reason = forward ? fmt::format("{}；{}", reason, reverse.reason->text()) : reverse.reason->text();
  return {HardFilterOutcome::Kind::Failed, std::move(reason)};
}

nlohmann::ordered_json SoftScoreBreakdown::to_json() const { return models::write_record(kBreakdownSpec, *this); }

// Adds up keywords, education and nine two-way criteria. The breakdown keeps the forward and
// reverse scores apart, so its entries can sum to something other than the total, which takes one
// combined value per pair.
SoftScore soft_score_candidate(const InitiatorProfile& p, const models::Member& c, const LocalDate& today) {
  SoftScore out;
  SoftScoreBreakdown& b = out.breakdown;
  float& total = out.total;

  // Every keyword found in the candidate's introduction adds 5 points without an upper limit, so
  // three hits give 15. A candidate without an introduction gets none.
  if (const auto intro = self_intro_of(c)) {
    for (const auto& keyword : p.keywords) {
      if (!keyword_matches(keyword, *intro)) continue;
      total += 5.0f;
      b.matched_keywords.push_back(keyword);
    }
  }
  b.keyword_score = 5.0f * static_cast<float>(b.matched_keywords.size());
  education_criterion(p.highest_education, c.highest_education, b);
  total += b.education_score;

  const std::optional<std::int32_t> age = c.birth_date ? age_in_full_years(*c.birth_date, today) : std::nullopt;
  // Parsed once here and used by all the reverse criteria below.
  const CandidateExpectations e = candidate_expectations(c);

  set(b.age_score, b.age_detail, age_criterion(kForward, age, p.age_min, p.age_max));
  set(b.reverse_age_score, b.reverse_age_detail, age_criterion(kReverse, p.age, e.age_min, e.age_max));
  set(b.height_score, b.height_detail, height_criterion(kForward, c.height, p.height_min, p.height_max));
  set(b.reverse_height_score, b.reverse_height_detail, height_criterion(kReverse, p.height, e.height_min, e.height_max));
  set(b.income_score, b.income_detail, income_criterion(kForward, c.annual_income, p.income_min));
  set(b.reverse_income_score, b.reverse_income_detail, income_criterion(kReverse, p.annual_income, e.income_min));
  set(b.city_score, b.city_detail, city_criterion(kForward, c.current_residence, p.expected_city));
  set(b.reverse_city_score, b.reverse_city_detail, city_criterion(kReverse, p.current_residence, e.city));
  set(b.weight_score, b.weight_detail, weight_criterion(kForward, c.weight, p.weight_min, p.weight_max));
  set(b.reverse_weight_score, b.reverse_weight_detail, weight_criterion(kReverse, p.weight, e.weight_min, e.weight_max));
  set(b.marital_score, b.marital_detail, marital_criterion(kForward, c.marital_status, p.accepted_marital_statuses));
  set(b.reverse_marital_score, b.reverse_marital_detail, marital_criterion(kReverse, p.marital_status, e.marital));
  set(b.housing_score, b.housing_detail,
      flag_criterion(kForward, p.housing_requirement == "要求有房", c.has_house, kHouseWords));
  set(b.reverse_housing_score, b.reverse_housing_detail, flag_criterion(kReverse, e.house, p.has_house, kHouseWords));
  set(b.car_score, b.car_detail, flag_criterion(kForward, p.car_requirement == "要求有车", c.has_car, kCarWords));
  set(b.reverse_car_score, b.reverse_car_detail, flag_criterion(kReverse, e.car, p.has_car, kCarWords));
  set(b.state_employee_score, b.state_employee_detail,
      flag_criterion(kForward, p.state_employee_requirement.value_or(false), c.is_state_employee, kStateWords));
  set(b.reverse_state_employee_score, b.reverse_state_employee_detail,
      flag_criterion(kReverse, e.state_employee, p.is_state_employee, kStateWords));

  // Only now do the two directions meet. If the candidate's age scores 4 and the initiator's −8,
  // the total changes by −8, while both values remain visible in the breakdown.
  total += combined(b.age_score, b.reverse_age_score);
  total += combined(b.height_score, b.reverse_height_score);
  total += combined(b.income_score, b.reverse_income_score);
  total += combined(b.city_score, b.reverse_city_score);
  total += combined(b.weight_score, b.reverse_weight_score);
  total += combined(b.marital_score, b.reverse_marital_score);
  total += combined(b.housing_score, b.reverse_housing_score);
  total += combined(b.car_score, b.reverse_car_score);
  total += combined(b.state_employee_score, b.reverse_state_employee_score);
  return out;
}

// Narrows the rows in SQL. Education, residence, marital status and the flags are left to the hard
// filter, so rows failing those can be returned with a reason, while rows outside the height,
// weight or income bounds are not read at all.
db::SqlBuilder candidate_prefilter(std::int64_t initiator_id, const MatchFilters& f) {
  // The conditions are appended with AND, so the shared select text has to end inside a WHERE
  // clause. Values are bound by position, which ties the order of the bindings to the order of the
  // pushed text.
  db::SqlBuilder b{std::string(models::MEMBER_SELECT_SQL)};
  b.push(" AND id != ").push_bind(initiator_id);
  b.push(" AND status = ").push_bind(std::string(models::kMemberStatusInService));
  if (const auto* gender = present(f.target_gender)) b.push(" AND gender = ").push_bind(*gender);
  // The bound is widened by one year because the year difference ignores the birthday; the few
  // rows this lets in too many are rejected later by their exact age.
  if (f.age_min) b.push(kYearDifference).push(" >= ").push_bind(saturating_add(*f.age_min, -1));
  // Someone born in December 1990 is still 30 in June 2021 although the years differ by 31, so a
  // maximum of 30 must admit a difference of 31.
  if (f.age_max) b.push(kYearDifference).push(" <= ").push_bind(saturating_add(*f.age_max, 1));
  int_condition(b, " AND height >= ", f.height_min);
  int_condition(b, " AND height <= ", f.height_max);
  int_condition(b, " AND weight >= ", f.weight_min);
  int_condition(b, " AND weight <= ", f.weight_max);
  int_condition(b, " AND annual_income >= ", f.income_min);
  int_condition(b, " AND annual_income <= ", f.income_max);
  if (const auto* keyword = present(f.keyword)) {
    const std::string pattern = like_pattern(*keyword);
    // The pattern is bound twice, once for each placeholder. The profile column is searched as
    // stored text, and the ESCAPE clause makes the backslash the escape character of the pattern.
    b.push(" AND (name LIKE ? ESCAPE '\\' OR extra_profile LIKE ? ESCAPE '\\')").bind(pattern).bind(pattern);
  }
  // Newest changes come first, so the limit cuts off the members that have gone longest without an
  // update.
  b.push(fmt::format(" ORDER BY updated_at DESC LIMIT {}", kCandidateRows));
  return b;
}

// Both lists are created before their loops, so an empty result still has the two keys with empty
// arrays.
nlohmann::ordered_json PreviewResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : candidates) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["member"] = models::member_to_json(c.member);
    entry["softScore"] = models::f32_json(c.soft_score);
    entry["breakdown"] = c.breakdown.to_json();
    out["candidates"].push_back(std::move(entry));
  }
  out["hardFiltered"] = nlohmann::ordered_json::array();
  for (const auto& h : hard_filtered) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["member"] = models::member_to_json(h.member);
    entry["reason"] = h.reason;
    out["hardFiltered"].push_back(std::move(entry));
  }
  return out;
}

// Runs the whole search: read the initiator, read the rows, then filter, score and rank in memory.
// The first database failure ends it with a message, and no partial result is returned.
std::expected<PreviewResult, std::string> preview_bidirectional_matches(const SharedPool& shared,
                                                                        std::int64_t initiator_id,
                                                                        const MatchFilters& filter,
                                                                        const LocalDate& today) {
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  auto initiator_failed = [&](std::string_view cause) {
    return std::unexpected(fmt::format("找不到发起方客户(id={}): {}", initiator_id, cause));
  };
  auto conn = (*pool)->acquire();
  if (!conn) return initiator_failed(conn.error());

  models::Member initiator;
  {
    auto m = models::read_member_by_id(**conn, initiator_id);
    if (!m) return initiator_failed(m.error());
    // The read has three results: an error, no row, or a member. Both of the first two are
    // reported as the initiator not being found, with different causes.
    if (!*m) return initiator_failed(kRowNotFound);
    initiator = std::move(**m);
  }

  std::vector<models::Member> rows;
  {
    auto candidates_failed = [](std::string_view cause) {
      return std::unexpected(fmt::format("查询候选人失败: {}", cause));
    };
    // The statement lives only inside this block, so it is gone before the filtering and scoring
    // start.
    auto st = candidate_prefilter(initiator_id, filter).prepare(**conn);
    if (!st) return candidates_failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return candidates_failed(row.error());
      // A successful step without a row marks the end of the results.
      if (!*row) break;
      auto m = models::member_from_row(*st);
      if (!m) return candidates_failed(m.error());
      rows.push_back(std::move(*m));
    }
  }

  // Built once and reused for every row, since it depends only on the initiator and the date.
  const InitiatorProfile profile = build_initiator_profile(initiator, today);
  PreviewResult result;
  for (auto& row : rows) {
    HardFilterOutcome outcome = hard_filter_check(row, initiator, filter, today);
    switch (outcome.kind) {
      // Dropped rows appear in neither list, so the two lists together can be shorter than the
      // rows read.
      case HardFilterOutcome::Kind::Dropped: break;
      case HardFilterOutcome::Kind::Failed:
        result.hard_filtered.push_back({std::move(row), std::move(outcome.reason)});
        break;
      case HardFilterOutcome::Kind::Passed: {
        // The score must be computed before the next line moves the row into the result.
        SoftScore score = soft_score_candidate(profile, row, today);
        result.candidates.push_back({std::move(row), score.total, std::move(score.breakdown)});
        break;
      }
    }
  }
  // The stable sort leaves candidates with equal scores in the order of the query, most recently
  // updated first.
  std::stable_sort(result.candidates.begin(), result.candidates.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.soft_score > b.soft_score; });
  if (result.candidates.size() > kRankedCandidates) result.candidates.resize(kRankedCandidates);
  return result;
}

void register_matching_commands(Catalogue& catalogue) {
  catalogue.add("preview_bidirectional_matches", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    const auto initiator_id = call.args.required<std::int64_t>("initiatorId");
    // Without overrides the filter stays entirely unset, and the query then limits the rows only
    // by id, status and row count.
    MatchFilters filter;
    if (auto given = call.args.optional<nlohmann::json>("filterOverrides")) {
      auto read = match_filters_from_json(*given);
      // The next line takes the value of `read`, so it relies on fail() not returning.
      if (!read) call.args.fail("filterOverrides", read.error());
      filter = std::move(*read);
    }
    // The date is taken once per call and passed down, so a search running over midnight still
    // uses a single day.
    auto result = preview_bidirectional_matches(call.shared_pool(), initiator_id, filter, local_today());
    if (!result) return reject(result.error());
    return result->to_json();
  });
}

}  // namespace corvalen
