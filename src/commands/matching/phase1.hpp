// Phase one of matching: for one client (the initiator), the members of the account database who
// could suit them in both directions. The SQL prefilter narrows the members to at most 100 rows,
// the bidirectional hard filter passes, rejects (with a Chinese reason text) or drops each row, and
// the bidirectional soft score ranks the rows that pass, criterion by criterion, in 32-bit floats.
// The command preview_bidirectional_matches returns the 40 best candidates and the rejected rows.
// The hard filter and the soft score are pure and thread-safe; the command only reads the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalogue.hpp"
#include "commands/matching/mod.hpp"
#include "db/sql_builder.hpp"
#include "domain/pool.hpp"
#include "models/member.hpp"

namespace corvalen {

// ---- hard filter ------------------------------------------------------------------------------------

// The party whose value failed a requirement, as the reason texts name it.
inline constexpr std::string_view kCandidateParty = "对方";
inline constexpr std::string_view kInitiatorParty = "发起方";

// Strict: a missing value fails a set requirement (forward). Lenient: it passes (reverse).
enum class Strictness { Strict, Lenient };

// The first failed requirement of one direction.
struct HardFilterReason {
  enum class Kind { Age, Height, Weight, Income, Education, City, MaritalStatus, House, Car, StateEmployment };
  Kind kind = Kind::Age;
  bool upper_bound = false;                  // numeric kinds: the upper bound failed
  std::int64_t bound = 0;                    // numeric kinds: the bound's value
  std::optional<std::int64_t> member_value;  // numeric kinds: the member's value, none when missing
  std::string required;                      // education, city: the required text
  std::vector<std::string> accepted;         // marital status: the accepted list
  std::optional<std::string> member_text;    // education, city, marital status, the three flags: none when missing
  std::string_view party;

  // The Chinese reason text, e.g. "年龄不符：要求25岁以上，对方24岁".
  std::string text() const;
};

// The first requirement of `requirements` that `member` fails, in the fixed rule order (age,
// height, weight, education, income, city, marital status, house, car, state employment), or none.
// Never tests targetGender or keyword.
std::optional<HardFilterReason> check_requirements(const models::Member& member, const MatchFilters& requirements,
                                                   Strictness strictness, std::string_view party,
                                                   const LocalDate& today);

// The reverse requirements a candidate's mate preferences set (keyword never; targetGender only for
// the orientation rule). Malformed preferences set nothing.
MatchFilters reverse_requirements(const nlohmann::json& mate_preferences);

struct HardFilterOutcome {
  enum class Kind { Passed, Failed, Dropped } kind = Kind::Passed;
  std::string reason;  // Failed: the forward and reverse texts, joined by "；" when both failed
};

// Forward: the candidate against `filter`, strictly. Reverse: the initiator against the
// candidate's mate preferences, leniently, then the gender orientation rule. An incompatible
// orientation drops the row, whatever the forward result.
HardFilterOutcome hard_filter_check(const models::Member& candidate, const models::Member& initiator,
                                    const MatchFilters& filter, const LocalDate& today);

// ---- soft score -------------------------------------------------------------------------------------

// The per-criterion breakdown of a soft score; a criterion that did not apply scores 0 with no detail.
struct SoftScoreBreakdown {
  float keyword_score = 0;
  std::vector<std::string> matched_keywords;
  float age_score = 0;
  std::optional<std::string> age_detail;
  float height_score = 0;
  std::optional<std::string> height_detail;
  float education_score = 0;
  bool education_match = false;
  float income_score = 0;
  std::optional<std::string> income_detail;
  float city_score = 0;
  std::optional<std::string> city_detail;
  float weight_score = 0;
  std::optional<std::string> weight_detail;
  float marital_score = 0;
  std::optional<std::string> marital_detail;
  float housing_score = 0;
  std::optional<std::string> housing_detail;
  float car_score = 0;
  std::optional<std::string> car_detail;
  float state_employee_score = 0;
  std::optional<std::string> state_employee_detail;
  float reverse_age_score = 0;
  std::optional<std::string> reverse_age_detail;
  float reverse_height_score = 0;
  std::optional<std::string> reverse_height_detail;
  float reverse_income_score = 0;
  std::optional<std::string> reverse_income_detail;
  float reverse_city_score = 0;
  std::optional<std::string> reverse_city_detail;
  float reverse_weight_score = 0;
  std::optional<std::string> reverse_weight_detail;
  float reverse_marital_score = 0;
  std::optional<std::string> reverse_marital_detail;
  float reverse_housing_score = 0;
  std::optional<std::string> reverse_housing_detail;
  float reverse_car_score = 0;
  std::optional<std::string> reverse_car_detail;
  float reverse_state_employee_score = 0;
  std::optional<std::string> reverse_state_employee_detail;

  // The 40 members "keywordScore" ... "reverseStateEmployeeDetail" in this order; 32-bit scores in
  // their shortest form, non-finite ones as null.
  nlohmann::ordered_json to_json() const;
};

struct SoftScore {
  float total = 0;
  SoftScoreBreakdown breakdown;
};

// The candidate against the initiator's expectations (forward) and the initiator against the
// candidate's stored preferences (reverse), summed: keywords, education, then per two-way
// criterion the one score that applied, or the lower of two. Cannot fail.
SoftScore soft_score_candidate(const InitiatorProfile& profile, const models::Member& candidate,
                               const LocalDate& today);

// ---- the preview ------------------------------------------------------------------------------------

// At most 100 in-service members other than the initiator that meet the filter's SQL conditions, most
// recently updated first (the age conditions widened by a year each side; the exact test is the hard
// filter's). Every value is bound; the keyword's LIKE matches "%" and "_" only as themselves.
db::SqlBuilder candidate_prefilter(std::int64_t initiator_id, const MatchFilters& filter);

struct ScoredCandidate {
  models::Member member;
  float soft_score = 0;
  SoftScoreBreakdown breakdown;
};

struct HardFilteredCandidate {
  models::Member member;
  std::string reason;
};

struct PreviewResult {
  std::vector<ScoredCandidate> candidates;        // best first, at most 40; equal scores in query order
  std::vector<HardFilteredCandidate> hard_filtered;  // in query order

  nlohmann::ordered_json to_json() const;  // {"candidates","hardFiltered"}
};

// The preview for `initiator_id`. Fails with the text of the get_pool error, "找不到发起方客户(id={}): {}"
// or "查询候选人失败: {}". Writes and logs nothing.
std::expected<PreviewResult, std::string> preview_bidirectional_matches(const SharedPool& shared,
                                                                        std::int64_t initiator_id,
                                                                        const MatchFilters& filter,
                                                                        const LocalDate& today);

// preview_bidirectional_matches.
void register_matching_commands(Catalogue& catalogue);

}  // namespace corvalen
