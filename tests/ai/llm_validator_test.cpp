// Validation of model replies: the wording of each violation, the strict failure text, and the
// lenient repair that removes disallowed properties and sets invalid ones to null.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/ai/mod.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "models/client_profile_schema.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// Checks model replies against the profile, mapping and avatar schemas and compares whole
// messages, heading and error count included. strict_failure folds a strict check into one string,
// empty on success, so a single comparison covers both outcomes. The lenient cases look at three
// results together: the repaired value, the list of degraded names, and the warnings caught by a
// log::Capture that is created before the call.
std::string strict_failure(const JsonSchema& schema, const json& value) {
  auto r = validate_llm_output_strict(schema, value);
  return r ? "" : r.error();
}

TEST(LlmValidator, EachKeywordWordsItsViolationWithTheOffendingValueAndPath) {
  struct Case {
    json reply;
    std::string line;
  };
  // Each reply breaks one rule, so the heading's count stays 1. The path names the property,
  // except for an undeclared one, which is reported at the object itself with an empty path. The
  // repeated 未婚 is not what fails the array, since ["未婚","未婚"] passes in a later test.
  const Case cases[] = {
      {{{"height", 300}}, "字段 '/height': 300 is greater than the maximum of 250"},
      {{{"weight", 29.5}}, "字段 '/weight': 29.5 is less than the minimum of 30"},
      {{{"gender", "男"}}, R"(字段 '/gender': "男" is not one of ["male","female",null])"},
      {{{"birthDate", "1990/05/01"}}, R"(字段 '/birthDate': "1990/05/01" does not match "^\d{4}-\d{2}-\d{2}$")"},
      {{{"height", "高"}}, R"(字段 '/height': "高" is not of types "number", "null")"},
      {{{"mateAgeMin", 30.5}}, R"(字段 '/mateAgeMin': 30.5 is not of types "integer", "null")"},
      {{{"phone", std::string(21, '1')}}, "字段 '/phone': \"" + std::string(21, '1') + "\" is longer than 20 characters"},
      {{{"mateMaritalStatus", {"未婚", "离异", "丧偶", "无情感经历", "未婚"}}},
       R"(字段 '/mateMaritalStatus': ["未婚","离异","丧偶","无情感经历","未婚"] is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {{{"nickname", "小张"}}, "字段 '': Additional properties are not allowed ('nickname' was unexpected)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_failure(client_profile_schema(), c.reply), "LLM 输出校验失败（共 1 个错误）：\n" + c.line)
        << c.reply.dump();
  }
  // Characters, not bytes, count against a limit: 50 Chinese characters are a valid name.
  std::string fifty;
  // 张 takes three bytes in UTF-8, so the name is 150 bytes long and a limit counted in bytes would
  // refuse it.
  for (int i = 0; i < 50; ++i) fifty += "张";
  EXPECT_EQ(strict_failure(client_profile_schema(), {{"name", fifty}}), "");
  EXPECT_EQ(strict_failure(client_profile_schema(), {{"name", fifty + "张"}}),
            "LLM 输出校验失败（共 1 个错误）：\n字段 '/name': \"" + fifty + "张\" is longer than 50 characters");
}

TEST(LlmValidator, StrictChecksOfTheMappingAndAvatarReplies) {
  EXPECT_EQ(strict_failure(excel_mapping_schema(), {{"姓名", "name"}, {"手机", "phone"}}), "");
  EXPECT_EQ(strict_failure(excel_mapping_schema(), json::object()), "");
  // A mapping target must be a string; null is refused here, although profile fields such as
  // hasHouse accept it.
  EXPECT_EQ(strict_failure(excel_mapping_schema(), {{"姓名", nullptr}}),
            "LLM 输出校验失败（共 1 个错误）：\n字段 '/姓名': null is not of type \"string\"");
  // Paths are JSON Pointers, so the slash inside the name "a/b" is written ~1. Two faults give two
  // lines, in the name order that nlohmann::json keeps.
  EXPECT_EQ(strict_failure(excel_mapping_schema(), {{"a/b", 1}, {"c", true}}),
            "LLM 输出校验失败（共 2 个错误）：\n字段 '/a~1b': 1 is not of type \"string\"\n字段 '/c': true is not of type \"string\"");

  EXPECT_EQ(strict_failure(avatar_schema(), {{"isRealPerson", true}}), "");
  EXPECT_EQ(strict_failure(avatar_schema(), {{"isRealPerson", false}, {"appearanceDescription", nullptr}}), "");
  // All undeclared names of one object share a single violation: two names, yet a count of 1 and
  // the plural wording.
  EXPECT_EQ(strict_failure(avatar_schema(), {{"isRealPerson", true}, {"age", 30}, {"smile", true}}),
            "LLM 输出校验失败（共 1 个错误）：\n字段 '': Additional properties are not allowed ('age', 'smile' were unexpected)");
  EXPECT_EQ(strict_failure(avatar_schema(), {{"appearanceDescription", "短发"}}),
            "LLM 输出校验失败（共 1 个错误）：\n字段 '': \"isRealPerson\" is a required property");
  EXPECT_EQ(strict_failure(avatar_schema(), {{"isRealPerson", true}, {"appearanceDescription", std::string(201, 'a')}}),
            "LLM 输出校验失败（共 1 个错误）：\n字段 '/appearanceDescription': \"" + std::string(201, 'a') +
                "\" is longer than 200 characters");
}

TEST(LlmValidator, ASatisfyingProfileComesBackAsAnEqualCopyWithoutWarnings) {
  json reply = {{"name", "张三"}, {"height", 175.5}, {"mateAgeMin", 30}, {"mateMaritalStatus", {"未婚", "未婚"}},
                {"hasHouse", nullptr}, {"mateEducation", "本科"}};
  // Must exist before the validation runs, or the absence of warnings checked below would prove
  // nothing.
  log::Capture capture;
  auto r = validate_llm_output_lenient(client_profile_schema(), reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, reply);
  EXPECT_TRUE(r->degraded.empty());
  EXPECT_FALSE(capture.contains("LLM校验降级"));
}

TEST(LlmValidator, LenientRepairSetsInvalidFieldsToNullAndRemovesExtraOnes) {
  {
    log::Capture capture;
    auto r = validate_llm_output_lenient(client_profile_schema(), {{"name", "张三"}, {"height", 300}});
    ASSERT_TRUE(r) << r.error();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(r->value, (json{{"name", "张三"}, {"height", nullptr}}));
    EXPECT_EQ(r->degraded, std::vector<std::string>{"height"});
    EXPECT_TRUE(capture.contains("【LLM校验降级】字段 'height' 校验失败(300 is greater than the maximum of 250)，设为 null"));
    EXPECT_TRUE(capture.contains("【LLM校验降级】以下字段被降级为 null: [\"height\"]"));
  }
  {
    log::Capture capture;
    auto r = validate_llm_output_lenient(client_profile_schema(), {{"name", "张三"}, {"nickname", "小张"}, {"age", 30}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, (json{{"name", "张三"}}));
    // A removed property is listed as degraded too, although it is gone from the value instead of
    // being null.
    EXPECT_EQ(r->degraded, (std::vector<std::string>{"age", "nickname"}));
    EXPECT_TRUE(capture.contains("【LLM校验降级】移除额外字段 'age'"));
    EXPECT_TRUE(capture.contains("【LLM校验降级】移除额外字段 'nickname'"));
  }
  // Several faults at once, each field degraded once however many keywords it broke.
  json reply = {{"birthDate", "1990/05/01"}, {"gender", 5},  {"height", 175.5},
                {"mateAgeMin", 30.5},        {"mateAgeMax", 30}, {"mateMaritalStatus", {"未婚", "再婚"}}};
  auto r = validate_llm_output_lenient(client_profile_schema(), reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, (json{{"birthDate", nullptr}, {"gender", nullptr}, {"height", 175.5}, {"mateAgeMin", nullptr},
                            {"mateAgeMax", 30}, {"mateMaritalStatus", nullptr}}));
  // Compared as a set because the order of repair is not fixed here; the size check that follows
  // catches a name listed twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(r->degraded.begin(), r->degraded.end()),
            (std::set<std::string>{"birthDate", "gender", "mateAgeMin", "mateMaritalStatus"}));
  EXPECT_EQ(r->degraded.size(), 4u);
}

TEST(LlmValidator, LenientFailsWhenNothingCanBeRepaired) {
  // With a root of the wrong type there is no property to remove or set to null, so the violation
  // outlives the repair and the call fails under its own heading.
  for (const json& reply : {json::array({1}), json("张三"), json(42)}) {
    auto r = validate_llm_output_lenient(client_profile_schema(), reply);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LLM 输出校验失败，降级后仍有 1 个错误：\n字段 '': " + reply.dump() + " is not of type \"object\"");
  }
}

TEST(LlmValidator, UndeclaredNamesAreTakenFromTheViolationNotFromItsMessage) {
  // Names the message cannot carry unambiguously: a single quote, and the message's own words.
  const json reply = {{"name", "张三"}, {"it's", 1}, {"were unexpected", 2}, {"a', 'b", 3}};
  auto violations = client_profile_schema().validate(reply);
  ASSERT_EQ(violations.size(), 1u);
  // Put between quotes in the message, the name a', 'b reads as two names, 'a' and 'b'. The list
  // keeps it as one entry, and the repair below removes exactly these three.
  EXPECT_EQ(violations[0].unexpected_properties, (std::vector<std::string>{"a', 'b", "it's", "were unexpected"}));
  log::Capture capture;
  auto r = validate_llm_output_lenient(client_profile_schema(), reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, (json{{"name", "张三"}}));
  EXPECT_EQ(r->degraded, (std::vector<std::string>{"a', 'b", "it's", "were unexpected"}));
  EXPECT_TRUE(capture.contains("【LLM校验降级】移除额外字段 'it's'"));
}

TEST(LlmValidator, TheFieldSetHoldsTheSixtySevenPropertiesAndEveryMappingTarget) {
  const auto& fields = profile_schema_field_set();
  EXPECT_EQ(fields.size(), 67u);
  // A mapping target outside the schema would send an imported column to a property that
  // validation rejects as undeclared.
  for (auto f : excel_system_fields()) EXPECT_TRUE(fields.count(std::string(f))) << f;
  // ordered_json keeps the order of the text; plain json would sort the names and could not show
  // which property is written first or last.
  auto stored = nlohmann::ordered_json::parse(models::client_profile_schema_text());
  EXPECT_EQ(stored["properties"].begin().key(), "name");
  EXPECT_EQ((--stored["properties"].end()).key(), "mateOtherRequirements");
}

}  // namespace
}  // namespace corvalen::test
