// The bidirectional soft score on records in memory with a fixed "today": each criterion's score
// (as the 32-bit value the page receives) and detail text, the rounding of the texts, the two-way
// combination and the breakdown's 40 members in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/matching/phase1.hpp"
#include "matching_fixture.hpp"
#include "models/json_numbers.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Birth dates in these tests all fall on 1 January, already past by this date, so an age is simply
// 2026 minus the birth year: 1996 gives 30.
constexpr LocalDate kToday{2026, 6, 30};

models::Member member(json fields = json::object()) { return test::member_record(std::move(fields)); }

// Runs the real two steps: the initiator is first turned into a profile, then the candidate record
// is scored against it. Both steps get the same date, so the ages on the two sides are measured
// from one day.
SoftScore score(const json& initiator, const json& candidate) {
  return soft_score_candidate(build_initiator_profile(member(initiator), kToday), member(candidate), kToday);
}

// The text the page receives for a 32-bit value.
std::string wire(float v) { return models::f32_json(v).dump(); }

// Each row sets only the fields its criterion needs and checks that criterion's score and detail
// in the breakdown. Names with the reverse prefix test the candidate's preferences against the
// initiator's own data.
TEST(SoftScore, EachCriterionScoreAndDetail) {
  struct Case {
    json initiator;
    json candidate;
    const char* member;  // the breakdown's score member; its detail member is named alike
    // Compared as text, so the row also pins how the 32-bit number is printed, for example 10.0
    // and not 10.
    const char* score;
    // nullptr stands for a JSON null detail, which marks a criterion that did not apply. A score
    // of 0.0 with a text means it applied and the value sat exactly on a bound.
    const char* detail;
  };
  // Closeness falls linearly from the middle to the ends. For 25 to 35 the middle is 30 and the
  // half width 5, so age 28 is 2 away, 60% close, and scores 6.0. Age 25 scores 0.0, and age 23, 2
  // years outside, scores -7.0. The 30 to 30 row checks a range of zero width, which counts as
  // 100%.
  const json ages_25_35 = {{"matePreferences", R"({"mateAgeMin":25,"mateAgeMax":35})"}};
  // 170 is the middle and scores 10.0, while 178 is 3 over and scores -6.5. The text gives the
  // deduction as 6, since 6.5 rounds to the even neighbour; the weight row at -6.5 does the same.
  const json heights_165_175 = {{"matePreferences", R"({"mateHeightMin":165,"mateHeightMax":175})"}};
  // There is only a minimum, so the score grows with the excess: 15 above gives 50% and 4.0, 30
  // above gives the full 8.0. Income 17 falls 3 short and scores -3.9, which the text rounds to 4.
  // The later row with a minimum of 19.5 shows the bound cut to 19 in the text.
  const json income_20 = {{"matePreferences", R"({"mateIncomeMin":20})"}};
  // The reverse height criterion also works from a minimum alone: 0 cm above gives 0.0, 10 cm
  // gives 5.0, and 25 cm is capped at 100% and 10.0. Being 4 cm short gives -7.0.
  const json wants_min_170 = {{"matePreferences", R"({"mateHeightMin":170})"}};
  // Several rows pin when a criterion does not apply: a bound or flag given as a string instead of
  // a number or boolean, a reverse height with only a maximum, a reverse weight with only a
  // minimum, an empty list of accepted marital statuses, or housing that is not required. An empty
  // residence, by contrast, does count as another city and costs 2 points. Empty entries in the
  // marital list are dropped from the text.
  const Case cases[] = {
      {ages_25_35, {{"birthDate", "1996-01-01"}}, "age", "10.0", "对方 30 岁，发起方期望 25-35 岁（趋近度 100%）"},
      {ages_25_35, {{"birthDate", "2001-01-01"}}, "age", "0.0", "对方 25 岁，发起方期望 25-35 岁（趋近度 0%）"},
      {ages_25_35, {{"birthDate", "1998-01-01"}}, "age", "6.0", "对方 28 岁，发起方期望 25-35 岁（趋近度 60%）"},
      {ages_25_35, {{"birthDate", "2003-01-01"}}, "age", "-7.0",
       "对方 23 岁，超出发起方期望 25-35 岁（偏差 2 年，扣 7 分）"},
      {{{"matePreferences", R"({"mateAgeMin":30,"mateAgeMax":30})"}}, {{"birthDate", "1996-01-01"}}, "age", "10.0",
       "对方 30 岁，发起方期望 30-30 岁（趋近度 100%）"},
      // Bounds cut toward zero, halves rounded to even: 2.5 years over, 7.5 points off.
      {{{"matePreferences", R"({"mateAgeMin":25.5,"mateAgeMax":35.9})"}}, {{"birthDate", "2003-01-01"}}, "age", "-7.5",
       "对方 23 岁，超出发起方期望 25-35 岁（偏差 2 年，扣 8 分）"},
      {{{"birthDate", "2001-01-01"}}, {{"matePreferences", R"({"mateAgeMin":20,"mateAgeMax":40})"}}, "reverseAge", "5.0",
       "发起方 25 岁，对方期望 20-40 岁（趋近度 50%）"},
      {{{"birthDate", "2001-01-01"}}, {{"matePreferences", R"({"mateAgeMin":"20","mateAgeMax":40})"}}, "reverseAge",
       "0.0", nullptr},
      {heights_165_175, {{"height", 178}}, "height", "-6.5", "对方 178 cm，超出发起方期望 165-175 cm（偏差 3 cm，扣 6 分）"},
      {heights_165_175, {{"height", 170}}, "height", "10.0", "对方 170 cm，发起方期望 165-175 cm（趋近度 100%）"},
      {{{"height", 170}}, wants_min_170, "reverseHeight", "0.0", "发起方 170 cm，对方最低期望 170 cm（超出 0 cm，趋近度 0%）"},
      {{{"height", 180}}, wants_min_170, "reverseHeight", "5.0", "发起方 180 cm，对方最低期望 170 cm（超出 10 cm，趋近度 50%）"},
      {{{"height", 195}}, wants_min_170, "reverseHeight", "10.0",
       "发起方 195 cm，对方最低期望 170 cm（超出 25 cm，趋近度 100%）"},
      {{{"height", 166}}, wants_min_170, "reverseHeight", "-7.0", "发起方 166 cm，低于对方最低期望 170 cm（差 4 cm，扣 7 分）"},
      {{{"height", 166}}, {{"matePreferences", R"({"mateHeightMax":170})"}}, "reverseHeight", "0.0", nullptr},
      {income_20, {{"annualIncome", 50}}, "income", "8.0", "对方 50 万，发起方期望 ≥20 万（趋近度 100%）"},
      {income_20, {{"annualIncome", 35}}, "income", "4.0", "对方 35 万，发起方期望 ≥20 万（趋近度 50%）"},
      {income_20, {{"annualIncome", 17}}, "income", "-3.9", "对方 17 万，低于发起方期望 20 万（差 3 万，扣 4 分）"},
      {{{"annualIncome", 60}}, {{"matePreferences", R"({"mateIncomeMin":19.5})"}}, "reverseIncome", "8.0",
       "发起方 60 万，对方期望 ≥19 万（趋近度 100%）"},
      // The default income minimum, 0.8 × own income.
      {{{"annualIncome", 50}}, {{"annualIncome", 40}}, "income", "0.0", "对方 40 万，发起方期望 ≥40 万（趋近度 0%）"},
      {{{"matePreferences", R"({"mateCity":"北京"})"}}, {{"currentResidence", "北京市"}}, "city", "5.0",
       "对方 北京市，发起方期望 北京（同城）"},
      {{{"matePreferences", R"({"mateCity":"北京"})"}}, {{"currentResidence", "上海"}}, "city", "-2.0",
       "对方 上海，发起方期望 北京（不同城）"},
      {{{"matePreferences", R"({"mateCity":"北京"})"}}, {{"currentResidence", ""}}, "city", "-2.0",
       "对方 ，发起方期望 北京（不同城）"},
      {{{"currentResidence", "杭州"}}, {{"matePreferences", R"({"mateCity":"杭州"})"}}, "reverseCity", "5.0",
       "发起方 杭州，对方期望 杭州（同城）"},
      {{{"matePreferences", R"({"mateWeightMin":50,"mateWeightMax":60})"}}, {{"weight", 65}}, "weight", "-6.5",
       "对方 65 kg，超出发起方期望 50-60 kg（偏差 5 kg，扣 6 分）"},
      {{{"weight", 65}}, {{"matePreferences", R"({"mateWeightMin":50})"}}, "reverseWeight", "0.0", nullptr},
      {{{"matePreferences", R"({"mateMaritalStatus":["未婚","离异"]})"}}, {{"maritalStatus", "未婚"}}, "marital", "3.0",
       "对方 未婚，发起方接受 未婚/离异（匹配）"},
      {{{"matePreferences", R"({"mateMaritalStatus":["未婚","离异"]})"}}, {{"maritalStatus", "丧偶"}}, "marital", "-3.0",
       "对方 丧偶，发起方接受 未婚/离异（不匹配）"},
      {{{"maritalStatus", "离异"}}, {{"matePreferences", R"({"mateMaritalStatus":["","未婚"]})"}}, "reverseMarital",
       "-3.0", "发起方 离异，对方接受 未婚（不匹配）"},
      {{{"maritalStatus", "离异"}}, {{"matePreferences", R"({"mateMaritalStatus":[]})"}}, "reverseMarital", "0.0", nullptr},
      {{{"matePreferences", R"({"mateHousing":"要求有房"})"}}, {{"hasHouse", true}}, "housing", "2.0",
       "对方有房，发起方要求有房（匹配）"},
      {{{"matePreferences", R"({"mateHousing":"要求有房"})"}}, {{"hasHouse", false}}, "housing", "-3.0",
       "对方无房，发起方要求有房（不匹配）"},
      {{{"hasHouse", true}}, {{"matePreferences", R"({"mateHousing":"要求有房"})"}}, "reverseHousing", "2.0",
       "发起方有房，对方要求有房（匹配）"},
      {{{"hasHouse", false}}, {{"matePreferences", R"({"mateHousing":"不要求"})"}}, "reverseHousing", "0.0", nullptr},
      {{{"matePreferences", R"({"mateCar":"要求有车"})"}}, {{"hasCar", false}}, "car", "-3.0",
       "对方无车，发起方要求有车（不匹配）"},
      {{{"hasCar", true}}, {{"matePreferences", R"({"mateCar":"要求有车"})"}}, "reverseCar", "2.0",
       "发起方有车，对方要求有车（匹配）"},
      {{{"matePreferences", R"({"mateIsStateEmployee":true})"}}, {{"isStateEmployee", true}}, "stateEmployee", "2.0",
       "对方是体制内，发起方要求体制内（匹配）"},
      {{{"isStateEmployee", false}}, {{"matePreferences", R"({"mateIsStateEmployee":true})"}}, "reverseStateEmployee",
       "-3.0", "发起方非体制内，对方要求体制内（不匹配）"},
      {{{"isStateEmployee", false}}, {{"matePreferences", R"({"mateIsStateEmployee":"true"})"}}, "reverseStateEmployee",
       "0.0", nullptr},
  };
  for (const auto& c : cases) {
    // The score is rebuilt for each row from fresh records, so no row can influence another.
    const ordered_json b = score(c.initiator, c.candidate).breakdown.to_json();
    const std::string key = c.member;
    // The trace names the criterion and both inputs, because a failing score text alone would not
    // tell which row it came from.
    SCOPED_TRACE(key + " " + c.initiator.dump() + " / " + c.candidate.dump());
    EXPECT_EQ(b[key + "Score"].dump(), c.score);
    // The null case is built explicitly as a JSON null, since constructing a JSON string from a
    // null pointer is not allowed.
    EXPECT_EQ(b[key + "Detail"], c.detail ? ordered_json(c.detail) : ordered_json(nullptr));
  }
}

// Education uses the two members' own levels, not a stated preference. Equal levels give 5.0,
// neighbours such as 本科 and 硕士 give 2.0, and 大专 against 硕士, with 本科 in between, gives 0.0. Two
// empty levels are equal as texts but are neither a match nor worth points.
TEST(SoftScore, EducationComparesTheTwoOwnLevels) {
  struct Case {
    const char* own;
    const char* other;
    const char* score;
    bool match;
  };
  const Case cases[] = {
      {"本科", "本科", "5.0", true}, {"本科", "硕士", "2.0", false}, {"大专", "硕士", "0.0", false},
      {"高中", "博士", "-2.0", false}, {"本科", "中专", "0.0", false}, {"", "", "0.0", false},
  };
  for (const auto& c : cases) {
    const auto s = score({{"highestEducation", c.own}}, {{"highestEducation", c.other}});
    const ordered_json b = s.breakdown.to_json();
    EXPECT_EQ(b["educationScore"].dump(), c.score) << c.own << " / " << c.other;
    EXPECT_EQ(b["educationMatch"], c.match) << c.own << " / " << c.other;
    // Nothing else applies to these records and the breakdown has no reverse education score, so
    // the total must equal the education score.
    EXPECT_EQ(wire(s.total), c.score);
  }
}

TEST(SoftScore, KeywordsCountEveryMatchInOrder) {
  // The intro splits at the space and at the full-width comma into three keywords. The repeated
  // one is contained in the candidate's text and counts both times, at 5 points each, while 爱看书 is
  // not found.
  const auto s = score({{"extraProfile", R"({"selfIntro":"喜欢旅游 喜欢旅游，爱看书"})"}},
                       {{"extraProfile", R"({"selfIntro":"我也喜欢旅游"})"}});
  EXPECT_EQ(s.breakdown.matched_keywords, (std::vector<std::string>{"喜欢旅游", "喜欢旅游"}));
  EXPECT_EQ(wire(s.breakdown.keyword_score), "10.0");
  EXPECT_EQ(wire(s.total), "10.0");
  // A profile that is not valid JSON yields no keywords and a score of zero; it does not make the
  // scoring fail.
  const auto none = score({{"extraProfile", R"({"selfIntro":"喜欢旅游"})"}}, {{"extraProfile", "not json"}});
  EXPECT_TRUE(none.breakdown.matched_keywords.empty());
  EXPECT_EQ(wire(none.total), "0.0");
}

// For a criterion judged from both sides the total takes one value, never the sum of the two.
TEST(SoftScore, TwoWayCriteriaAddTheOneThatAppliedOrTheLower) {
  struct Case {
    json initiator;
    json candidate;
    const char* total;
  };
  // In the first row the candidate, 23, is 2 years under the range, giving -7, while the
  // initiator, 25, scores 5 within 20 to 40. The total is -7.0, not -2.0, so one good side cannot
  // offset a bad one. In the third row two scores of 10 still total 10.0. In the fourth the
  // forward score is 0 on the bound and the initiator is 2 years below 27, giving -7.0. The last
  // row adds 5 for the keyword, 5 for education, 5 for the city and 2 for housing.
  const Case cases[] = {
      // Forward age −7, reverse age 5: the lower.
      {{{"birthDate", "2001-01-01"}, {"matePreferences", R"({"mateAgeMin":25,"mateAgeMax":35})"}},
       {{"birthDate", "2003-01-01"}, {"matePreferences", R"({"mateAgeMin":20,"mateAgeMax":40})"}}, "-7.0"},
      // Forward does not apply, reverse −3.
      {{{"maritalStatus", "离异"}}, {{"matePreferences", R"({"mateMaritalStatus":["未婚"]})"}}, "-3.0"},
      // Both 10.
      {{{"birthDate", "1996-01-01"}, {"matePreferences", R"({"mateAgeMin":25,"mateAgeMax":35})"}},
       {{"birthDate", "1996-01-01"}, {"matePreferences", R"({"mateAgeMin":20,"mateAgeMax":40})"}}, "10.0"},
      // A score of exactly 0 (on a bound) counts as not applied: the reverse −3 alone.
      {{{"birthDate", "2001-01-01"}, {"matePreferences", R"({"mateAgeMin":25,"mateAgeMax":35})"}},
       {{"birthDate", "2001-01-01"}, {"matePreferences", R"({"mateAgeMin":27,"mateAgeMax":40})"}}, "-7.0"},
      // Keywords, education, city and housing summed.
      {{{"highestEducation", "本科"},
        {"extraProfile", R"({"selfIntro":"喜欢旅游"})"},
        {"matePreferences", R"({"mateCity":"北京","mateHousing":"要求有房"})"}},
       {{"highestEducation", "本科"},
        {"currentResidence", "北京市"},
        {"hasHouse", true},
        {"extraProfile", R"({"selfIntro":"喜欢旅游"})"}},
       "17.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire(score(c.initiator, c.candidate).total), c.total) << c.initiator.dump() << " / " << c.candidate.dump();
  }
}

TEST(SoftScore, BreakdownHasItsFortyMembersInOrder) {
  // Two empty records are enough, because criteria that do not apply are still written out.
  // ordered_json is needed here, as plain json would sort the keys and hide the written order.
  const ordered_json b = score(json::object(), json::object()).breakdown.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "keywordScore",       "matchedKeywords",      "ageScore",          "ageDetail",
      "heightScore",        "heightDetail",         "educationScore",    "educationMatch",
      "incomeScore",        "incomeDetail",         "cityScore",         "cityDetail",
      "weightScore",        "weightDetail",         "maritalScore",      "maritalDetail",
      "housingScore",       "housingDetail",        "carScore",          "carDetail",
      "stateEmployeeScore", "stateEmployeeDetail",  "reverseAgeScore",   "reverseAgeDetail",
      "reverseHeightScore", "reverseHeightDetail",  "reverseIncomeScore", "reverseIncomeDetail",
      "reverseCityScore",   "reverseCityDetail",    "reverseWeightScore", "reverseWeightDetail",
      "reverseMaritalScore", "reverseMaritalDetail", "reverseHousingScore", "reverseHousingDetail",
      "reverseCarScore",    "reverseCarDetail",     "reverseStateEmployeeScore", "reverseStateEmployeeDetail",
  };
  EXPECT_EQ(keys, expected);
  // Pins the empty forms: scores print as 0.0, a missing detail is null, and the keyword list is
  // an empty array, not null.
  EXPECT_TRUE(b.dump().starts_with(R"({"keywordScore":0.0,"matchedKeywords":[],"ageScore":0.0,"ageDetail":null,)"))
      << b.dump();
}

}  // namespace
}  // namespace corvalen
