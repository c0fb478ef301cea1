// The phase-one building blocks on records in memory, with a fixed "today": the city comparison,
// keywords, the initiator's profile with its defaults, and every reason of the bidirectional hard
// filter with its orientation rule (the age rule itself: tests/utils/age_test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/matching/phase1.hpp"
#include "matching_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Checks the matching rules with tables of cases: member() builds the records, filters() parses
// the search filter, and a loop compares each result with the expected value or text. The first
// tests cover the parts, from text comparison to the derived profile and the filter reader. The
// later ones run the requirement check for one direction, then hard_filter_check, which combines
// both directions with the gender orientation. Ages depend on the date, so the expected ages and
// the birthdays at the limits hold only for this day.
constexpr LocalDate kToday{2026, 6, 30};

// Called without fields, it gives a record whose birth date, height, weight, residence, marital
// status and house count as not filled in; the cases for missing values rely on that.
models::Member member(json fields = json::object()) { return test::member_record(std::move(fields)); }

// A filter that does not parse fails the test but still yields an empty one, so the caller can go
// on. The error is read only when the expectation fails, which is also the only time there is one.
MatchFilters filters(const char* text) {
  auto f = match_filters_from_json(json::parse(text));
  EXPECT_TRUE(f.has_value()) << f.error();
  return f.value_or(MatchFilters{});
}

// Pairs are made of whole characters, not bytes: 北京 and 南京 share 京 but no pair, while 南京市 and 京市
// share 京市. A text of one character matches only its equal, and two empty texts match. Case
// counts, yet Beijing and beijing still match through pairs such as "ei".
TEST(CharBigramSimilar, SharesAPairOfAdjacentCharacters) {
  struct Case {
    const char* a;
    const char* b;
    bool similar;
  };
  const Case cases[] = {
      {"北京", "北京市", true}, {"北京", "南京", false}, {"南京市", "京市", true}, {"京", "京", true},
      {"京", "京市", false},    {"", "", true},           {"", "北京", false},     {"Beijing", "beijing", true},
      {"AB", "ab", false},      {"上海浦东", "浦东新区", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_bigram_similar(c.a, c.b), c.similar) << c.a << " / " << c.b;
    // The comparison must not depend on the order of its arguments, so each case also runs
    // swapped.
    EXPECT_EQ(char_bigram_similar(c.b, c.a), c.similar) << c.b << " / " << c.a;
  }
}

// Fragments of the first text come before those of the second, and repeats stay in the list.
// Length is counted in characters, so 我 and x are dropped while AI and 好的 are kept. Spaces, tabs
// and line ends cut as well as punctuation does.
TEST(Keywords, CutAtPunctuationAndKeepFragmentsOfTwoCharacters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(extract_keywords("喜欢旅游，爱看书。", "有上进心"), (V{"喜欢旅游", "爱看书", "有上进心"}));
  EXPECT_EQ(extract_keywords("我 AI;ok:好的\t再见\r\n稳重、!?？！；：,.x", std::nullopt),
            (V{"AI", "ok", "好的", "再见", "稳重"}));
  EXPECT_EQ(extract_keywords("旅游 旅游", ""), (V{"旅游", "旅游"}));
  EXPECT_EQ(extract_keywords(std::nullopt, std::nullopt), V{});
  EXPECT_EQ(extract_keywords("", ""), V{});

  // A keyword matches as a substring with its case kept, and an empty text contains none.
  EXPECT_TRUE(keyword_matches("AI", "我做AI产品"));
  EXPECT_FALSE(keyword_matches("AI", "我做ai产品"));
  EXPECT_FALSE(keyword_matches("AI", ""));
}

// A man's range runs from 20 cm below his own height to 3 below, so 175 gives 155 to 172; a
// woman's runs from 3 above to 20 above, so 160 gives 163 to 180. The ends are limited: 165 would
// give 145 but gets 150, and 190 would give 210 but gets 205. Without a height the ranges are
// those of a man of 175 and a woman of 165, and an unknown gender takes the latter. A stored
// preference replaces only its own end.
TEST(InitiatorProfile, HeightDefaultsFromGenderAndOwnHeight) {
  struct Case {
    const char* gender;
    std::optional<std::int64_t> height;
    const char* prefs;
    float min, max;
  };
  const Case cases[] = {
      {"male", 175, "{}", 155, 172},   {"male", 180, "{}", 160, 177},   {"male", 165, "{}", 150, 162},
      {"female", 160, "{}", 163, 180}, {"female", 190, "{}", 193, 205}, {"male", std::nullopt, "{}", 155, 172},
      {"female", std::nullopt, "{}", 168, 185}, {"unknown", std::nullopt, "{}", 168, 185},
      {"male", 175, R"({"mateHeightMax":180})", 155, 180}, {"male", 175, R"({"mateHeightMin":170.5})", 170.5f, 172},
  };
  for (const auto& c : cases) {
    json fields = {{"gender", c.gender}, {"matePreferences", c.prefs}};
    if (c.height) fields["height"] = *c.height;
    const auto p = build_initiator_profile(member(fields), kToday);
    EXPECT_EQ(p.height_min, c.min) << c.gender << " " << c.prefs;
    EXPECT_EQ(p.height_max, c.max) << c.gender << " " << c.prefs;
  }
}

// Someone born on 1996-01-01 is 30 on the fixed day, and the default range is 5 years below to 3
// above, so 25 to 33. A stored number replaces its own end, while the string "28" is ignored.
// Without a birth date there is nothing to derive from, so only a stored end remains.
TEST(InitiatorProfile, AgeAndIncomeDefaultsAndStoredExpectations) {
  struct Case {
    const char* birth;
    const char* prefs;
    std::optional<float> min, max;
  };
  const Case cases[] = {
      {"1996-01-01", "{}", 25, 33},
      {"1996-01-01", R"({"mateAgeMin":28})", 28, 33},
      {"1996-01-01", R"({"mateAgeMax":40})", 25, 40},
      {"1996-01-01", R"({"mateAgeMin":"28"})", 25, 33},
      {"", R"({"mateAgeMin":28})", 28, std::nullopt},
      {"", "{}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = build_initiator_profile(member({{"birthDate", c.birth}, {"matePreferences", c.prefs}}), kToday);
    EXPECT_EQ(p.age_min, c.min) << c.birth << " " << c.prefs;
    EXPECT_EQ(p.age_max, c.max) << c.birth << " " << c.prefs;
  }

  // One record covers the remaining fields: an income of 50 gives a minimum of 40, and an empty
  // city counts as no wish. The marital list loses the number 3 but keeps its empty string, and a
  // stored false stays a value distinct from unset.
  const auto rich = build_initiator_profile(
      member({{"annualIncome", 50},
              {"matePreferences",
               R"({"mateCity":"","mateMaritalStatus":["未婚","",3],"mateHousing":"要求有房","mateIsStateEmployee":false,
                   "mateWeightMin":45,"coreRequirements":"有上进心"})"},
              {"extraProfile", R"({"selfIntro":"爱看书"})"}}),
      kToday);
  EXPECT_EQ(rich.income_min, 40.0f);
  EXPECT_FALSE(rich.expected_city.has_value());
  EXPECT_EQ(rich.accepted_marital_statuses, (std::vector<std::string>{"未婚", ""}));
  EXPECT_EQ(rich.housing_requirement, "要求有房");
  EXPECT_EQ(rich.state_employee_requirement, false);
  EXPECT_EQ(rich.weight_min, 45.0f);
  EXPECT_FALSE(rich.weight_max.has_value());
  // The self-introduction comes before the core requirements, whichever field the record lists
  // first.
  EXPECT_EQ(rich.keywords, (std::vector<std::string>{"爱看书", "有上进心"}));

  // Preferences that are not JSON give the defaults and nothing else.
  const auto broken = build_initiator_profile(
      member({{"birthDate", "1996-01-01"}, {"annualIncome", 50}, {"gender", "male"}, {"matePreferences", "{oops"}}),
      kToday);
  // All four values come from the record itself: age 30 gives 25 to 33, a man without a height
  // starts at 155, and income 50 gives 40.
  EXPECT_EQ(broken.age_min, 25.0f);
  EXPECT_EQ(broken.age_max, 33.0f);
  EXPECT_EQ(broken.height_min, 155.0f);
  EXPECT_EQ(broken.income_min, 40.0f);
  EXPECT_FALSE(broken.expected_city || broken.accepted_marital_statuses || broken.housing_requirement ||
               broken.weight_min);
}

TEST(MatchFiltersReader, StrictTypes) {
  MatchFilters expected;
  expected.age_min = 25;
  expected.marital_status = std::vector<std::string>{"未婚"};
  expected.has_house = true;
  // The whole struct is compared, so a field set by mistake would show. The unknown key is
  // ignored, and a null keyword is the same as none.
  EXPECT_EQ(filters(R"({"ageMin":25,"maritalStatus":["未婚"],"hasHouse":true,"unknown":1,"keyword":null})"), expected);
  struct Case {
    const char* input;
    const char* error;
  };
  // The reader does not convert: 25.5 is not rounded and "170" is not parsed. 9223372036854775808
  // is one more than the largest signed 64-bit integer, so it is reported as a bad value and not
  // as a bad type.
  const Case errors[] = {
      {R"({"ageMin":25.5})", "invalid type: floating point `25.5`, expected i64"},
      {R"({"incomeMax":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"heightMin":"170"})", "invalid type: string \"170\", expected i64"},
      {R"({"maritalStatus":"未婚"})", "invalid type: string \"未婚\", expected a sequence"},
      {R"({"maritalStatus":["未婚",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"hasCar":1})", "invalid type: integer `1`, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct MatchFilters"},
  };
  for (const auto& c : errors) {
    auto r = match_filters_from_json(json::parse(c.input));
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Forward: the candidate against the search filter, strictly, named "对方".
TEST(HardFilterForward, EveryReasonText) {
  struct Case {
    const char* filter;
    json candidate;
    const char* reason;  // nullptr: passes
  };
  // Ages change on the birthday: 2001-07-01 is still 24 on the fixed day and 2001-06-30 already
  // 25, while 1995-06-30 is 31 and 1995-07-01 still 30. A date written with slashes counts as
  // missing, and with both age limits set the lower one is reported. For education, 中专 passes a
  // demand for 本科 and 大专 passes MBA, but an empty value fails. An empty demand or an empty marital
  // list asks for nothing.
  const Case cases[] = {
      {R"({"ageMin":25})", {{"birthDate", "2001-07-01"}}, "年龄不符：要求25岁以上，对方24岁"},
      {R"({"ageMin":25})", {{"birthDate", "2001-06-30"}}, nullptr},
      {R"({"ageMax":30})", {{"birthDate", "1995-06-30"}}, "年龄不符：要求30岁以下，对方31岁"},
      {R"({"ageMax":30})", {{"birthDate", "1995-07-01"}}, nullptr},
      {R"({"ageMin":25,"ageMax":30})", json::object(), "年龄不符：要求25岁以上，对方未填写"},
      {R"({"ageMax":30})", {{"birthDate", "1995/07/01"}}, "年龄不符：要求30岁以下，对方未填写"},
      {R"({"heightMin":170})", json::object(), "身高不符：要求170cm以上，对方未填写"},
      {R"({"heightMin":170})", {{"height", 170}}, nullptr},
      {R"({"heightMax":180})", {{"height", 185}}, "身高不符：要求180cm以下，对方185cm"},
      {R"({"weightMin":50})", {{"weight", 45}}, "体重不符：要求50kg以上，对方45kg"},
      {R"({"weightMax":60})", json::object(), "体重不符：要求60kg以下，对方未填写"},
      {R"({"education":"本科"})", {{"highestEducation", "大专"}}, "学历不符：要求本科及以上，对方大专"},
      {R"({"education":"本科"})", {{"highestEducation", "博士"}}, nullptr},
      {R"({"education":"本科"})", {{"highestEducation", "中专"}}, nullptr},
      {R"({"education":"MBA"})", {{"highestEducation", "大专"}}, nullptr},
      {R"({"education":"MBA"})", {{"highestEducation", ""}}, "学历不符：要求MBA及以上，对方未填写"},
      {R"({"education":""})", json::object(), nullptr},
      {R"({"incomeMin":20})", {{"annualIncome", 10}}, "收入不符：要求20万以上，对方10万"},
      {R"({"incomeMax":50})", {{"annualIncome", 60}}, "收入不符：要求50万以下，对方60万"},
      {R"({"currentResidence":"北京"})", {{"currentResidence", "上海"}}, "城市不符：要求北京，对方上海"},
      {R"({"currentResidence":"北京"})", {{"currentResidence", "北京市"}}, nullptr},
      {R"({"currentResidence":"北京"})", json::object(), "城市不符：要求北京，对方未填写"},
      {R"({"maritalStatus":["未婚","离异"]})", {{"maritalStatus", "丧偶"}}, "婚史不符：接受未婚/离异，对方丧偶"},
      {R"({"maritalStatus":["未婚"]})", json::object(), "婚史不符：接受未婚，对方未填写"},
      {R"({"maritalStatus":[]})", {{"maritalStatus", "丧偶"}}, nullptr},
      // An answer still open (待确认) is no answer: it fails a strict requirement as missing.
      {R"({"hasHouse":true})", json::object(), "房产不符：要求有房，对方未填写"},
      {R"({"hasHouse":true})", {{"hasHouse", false}}, "房产不符：要求有房，对方无房"},
      {R"({"hasCar":true})", {{"hasCar", nullptr}}, "车辆不符：要求有车，对方未填写"},
      {R"({"isStateEmployee":true})", json::object(), "体制不符：要求在编，对方未填写"},
      {R"({"hasHouse":false})", {{"hasHouse", false}}, nullptr},
      {R"({"hasCar":true})", {{"hasCar", false}}, "车辆不符：要求有车，对方无车"},
      {R"({"isStateEmployee":true})", {{"isStateEmployee", false}}, "体制不符：要求在编，对方非在编"},
      {R"({"isStateEmployee":true})", {{"isStateEmployee", true}}, nullptr},
      // The first failing rule wins: height before education before income before city.
      {R"({"heightMin":170,"incomeMin":20,"education":"本科","currentResidence":"北京"})",
       {{"height", 160}, {"annualIncome", 10}, {"highestEducation", "大专"}, {"currentResidence", "上海"}},
       "身高不符：要求170cm以上，对方160cm"},
      {R"({"incomeMin":20,"education":"本科","currentResidence":"北京"})",
       {{"annualIncome", 10}, {"highestEducation", "大专"}, {"currentResidence", "上海"}},
       "学历不符：要求本科及以上，对方大专"},
      {R"({"targetGender":"male","keyword":"x"})", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    // Calling the check directly leaves out the reverse direction and the orientation rule, so the
    // result depends on the filter alone.
    const auto r = check_requirements(member(c.candidate), filters(c.filter), Strictness::Strict, kCandidateParty, kToday);
    if (c.reason) {
      ASSERT_TRUE(r.has_value()) << c.filter;
      EXPECT_EQ(r->text(), c.reason);
    } else {
      // The text is read only if the expectation fails, and then there is a reason to read.
      EXPECT_FALSE(r.has_value()) << c.filter << " -> " << r->text();
    }
  }
}

// Reverse: the initiator against the candidate's mate preferences, leniently, named "发起方".
TEST(HardFilterReverse, PreferencesAreReadLenientlyAndMissingValuesPass) {
  struct Case {
    const char* prefs;
    json initiator;
    const char* reason;
  };
  // Number forms matter here: an age written as 28.0 or 1e1 sets no limit, so a 16-year-old and a
  // 36-year-old pass. An income of 19.9 is cut to 19, so 19 passes and 18 fails. The marital list
  // drops both the empty string and the 5, unlike the initiator's profile, which keeps the empty
  // string. Only 要求有房 makes a house a demand, and text that is not a JSON object holds no
  // preferences.
  const Case cases[] = {
      {R"({"mateHeightMin":175})", {{"height", 170}}, "身高不符：要求175cm以上，发起方170cm"},
      {R"({"mateHeightMin":175})", json::object(), nullptr},
      {R"({"mateAgeMin":28})", {{"birthDate", "1999-01-01"}}, "年龄不符：要求28岁以上，发起方27岁"},
      {R"({"mateAgeMin":28})", {{"birthDate", "1998-01-01"}}, nullptr},
      {R"({"mateAgeMin":28.0})", {{"birthDate", "2010-01-01"}}, nullptr},
      {R"({"mateAgeMax":1e1})", {{"birthDate", "1990-01-01"}}, nullptr},
      {R"({"mateIncomeMin":19.9})", {{"annualIncome", 19}}, nullptr},
      {R"({"mateIncomeMin":19.9})", {{"annualIncome", 18}}, "收入不符：要求19万以上，发起方18万"},
      {R"({"mateIncomeMax":1e30})", {{"annualIncome", 100}}, nullptr},
      {R"({"mateEducation":"硕士"})", {{"highestEducation", "本科"}}, "学历不符：要求硕士及以上，发起方本科"},
      {R"({"mateCity":"杭州"})", {{"currentResidence", "上海"}}, "城市不符：要求杭州，发起方上海"},
      {R"({"mateCity":""})", {{"currentResidence", "上海"}}, nullptr},
      {R"({"mateMaritalStatus":["", "未婚", 5]})", {{"maritalStatus", "离异"}}, "婚史不符：接受未婚，发起方离异"},
      {R"({"mateHousing":"要求有房"})", json::object(), nullptr},
      {R"({"mateHousing":"要求有房"})", {{"hasHouse", false}}, "房产不符：要求有房，发起方无房"},
      {R"({"mateHousing":"不要求"})", {{"hasHouse", false}}, nullptr},
      {R"({"mateCar":"要求有车"})", {{"hasCar", false}}, "车辆不符：要求有车，发起方无车"},
      {R"({"mateIsStateEmployee":true})", {{"isStateEmployee", false}}, "体制不符：要求在编，发起方非在编"},
      {"not json", {{"height", 100}}, nullptr},
      {"[1,2]", {{"height", 100}}, nullptr},
  };
  const models::Member candidate_base = member({{"gender", "female"}});
  for (const auto& c : cases) {
    models::Member candidate = candidate_base;
    candidate.mate_preferences = c.prefs;
    // The empty search filter cannot fail the candidate, so a reason can only come from the
    // reverse direction.
    const auto outcome = hard_filter_check(candidate, member(c.initiator), MatchFilters{}, kToday);
    if (c.reason) {
      EXPECT_EQ(outcome.kind, HardFilterOutcome::Kind::Failed) << c.prefs;
      EXPECT_EQ(outcome.reason, c.reason);
    } else {
      EXPECT_EQ(outcome.kind, HardFilterOutcome::Kind::Passed) << c.prefs << " -> " << outcome.reason;
    }
  }
}

TEST(HardFilterCheck, BothDirectionsJoinedForwardFirst) {
  const auto candidate =
      member({{"birthDate", "2001-07-01"}, {"matePreferences", R"({"mateHeightMin":175})"}});
  // The candidate turns 25 one day after the fixed date and the initiator is 5 cm too short, so
  // both directions fail. The reasons are joined with a full-width semicolon.
  const auto outcome = hard_filter_check(candidate, member({{"height", 170}}), filters(R"({"ageMin":25})"), kToday);
  EXPECT_EQ(outcome.kind, HardFilterOutcome::Kind::Failed);
  EXPECT_EQ(outcome.reason, "年龄不符：要求25岁以上，对方24岁；身高不符：要求175cm以上，发起方170cm");
}

TEST(HardFilterCheck, GenderOrientationRule) {
  struct Case {
    const char* initiator_gender;
    const char* filter;
    const char* candidate_gender;
    const char* prefs;
    HardFilterOutcome::Kind kind;
  };
  using K = HardFilterOutcome::Kind;
  // In the rows with a stored target, the pair passes exactly where that target equals the
  // initiator's gender, letter for letter: "Male" does not match male, and other matches neither.
  // The filter's own targetGender is no demand on the candidate, as the last two rows pass a woman
  // under a filter for men.
  const Case cases[] = {
      // She seeks her own gender, he does not: dropped.
      {"male", R"({"targetGender":"female"})", "female", R"({"targetGender":"female"})", K::Dropped},
      {"male", R"({"targetGender":"female"})", "female", R"({"targetGender":"male"})", K::Passed},
      // Without a filter gender the initiator counts as not seeking their own.
      {"male", "{}", "female", R"({"targetGender":"female"})", K::Dropped},
      {"male", "{}", "female", R"({"targetGender":"male"})", K::Passed},
      // Both seek their own gender.
      {"female", R"({"targetGender":"female"})", "female", R"({"targetGender":"female"})", K::Passed},
      {"other", R"({"targetGender":"female"})", "male", R"({"targetGender":"female"})", K::Dropped},
      {"male", R"({"targetGender":"male"})", "male", R"({"targetGender":"Male"})", K::Dropped},
      // No orientation without a stored target gender.
      {"male", R"({"targetGender":"male"})", "female", R"({"targetGender":""})", K::Passed},
      {"male", R"({"targetGender":"male"})", "female", "not json", K::Passed},
  };
  for (const auto& c : cases) {
    auto candidate = member({{"gender", c.candidate_gender}, {"matePreferences", c.prefs}});
    const auto outcome = hard_filter_check(candidate, member({{"gender", c.initiator_gender}}), filters(c.filter), kToday);
    EXPECT_EQ(outcome.kind, c.kind) << c.initiator_gender << " " << c.filter << " " << c.candidate_gender << " " << c.prefs;
    if (c.kind == K::Dropped) {
      // A dropped candidate carries no text, whereas a failed one comes with its reason.
      EXPECT_EQ(outcome.reason, "");
    }
  }

  // A reverse failure is reported even when the orientations would not fit; a forward failure is not.
  auto strict_about_height = member({{"gender", "female"}, {"matePreferences", R"({"targetGender":"female","mateHeightMin":180})"}});
  // He is 170 against her minimum of 180, and her target does not fit him either. The result is
  // Failed with the height text, so the reverse check has to come before the orientation rule.
  const auto reverse_failed =
      hard_filter_check(strict_about_height, member({{"gender", "male"}, {"height", 170}}), filters("{}"), kToday);
  EXPECT_EQ(reverse_failed.kind, K::Failed);
  EXPECT_EQ(reverse_failed.reason, "身高不符：要求180cm以上，发起方170cm");
  auto seeks_women = member({{"gender", "female"}, {"matePreferences", R"({"targetGender":"female"})"}});
  // Her missing height fails the strict minimum of 150, yet the result is Dropped. The orientation
  // rule must therefore run before a forward failure is returned.
  EXPECT_EQ(hard_filter_check(seeks_women, member({{"gender", "male"}}), filters(R"({"heightMin":150})"), kToday).kind,
            K::Dropped);
}

}  // namespace
}  // namespace corvalen
