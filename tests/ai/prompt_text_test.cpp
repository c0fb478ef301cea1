// The texts around prompts: the masked one-line profile with its age rule, the cutting of a JSON
// array out of a reply, the fence clean-up and SSE assembly of replies, and the header-mapping
// prompt written byte for byte.
#include <gtest/gtest.h>

#include "commands/ai/helpers.hpp"
#include "commands/ai/mod.hpp"
#include "commands/ai_common/prompt_text.hpp"
#include "commands/matchmaker_dashboard.hpp"
#include "support/birth_dates.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

TEST(PromptText, TheMaskedProfileNamesTheSurnameOnlyAndWritesUnknownsWithTheirUnits) {
  // Born 36 years ago tomorrow: 35 in full years today.
  DeepProfileRow row{"张三", "male", birth_date(36, 1), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt};
  // Only the surname 张 leaves the row, followed by 先生 for "male". A missing height or income still
  // keeps its unit, as 未知cm and 未知万.
  EXPECT_EQ(format_masked_profile_text(row),
            "称谓：张先生，性别：男，年龄：35岁，身高：未知cm，学历：未知，年收入：未知万，城市：未知，核心择偶诉求：未知，"
            "个人介绍：未知");

  // 欧阳 is kept whole as a two-character surname. The income of -3 is written as it stands, and the
  // empty string stays empty after its label: only nullopt becomes 未知.
  DeepProfileRow full{"欧阳娜娜", "female", birth_date(31), 165, "硕士", -3, "杭州", "", "喜欢旅行"};
  EXPECT_EQ(format_masked_profile_text(full),
            "称谓：欧阳女士，性别：女，年龄：31岁，身高：165cm，学历：硕士，年收入：-3万，城市：杭州，核心择偶诉求：，"
            "个人介绍：喜欢旅行");

  // "女" reads as female for the gender text but is no gender the form of address knows.
  row.gender = "女";
  // A date with slashes is not read, so the age falls back to 未知 although the text names a full
  // day.
  row.birth_date = "1990/05/01";
  auto line = format_masked_profile_text(row);
  EXPECT_TRUE(line.starts_with("称谓：张客户，性别：女，年龄：未知岁")) << line;
}

// The text form of the one age rule (tests/utils/age_test holds the rule itself).
TEST(PromptText, TheAgeIsInFullYearsOrUnknown) {
  const LocalDate today{2026, 6, 30};
  struct Case {
    std::optional<std::string_view> birth;
    std::string age;
  };
  // Against 2026-06-30, a birthday on July 1 is still a day off, giving 35, while June 30 already
  // counts as 36. A bare year is the plain difference, 2026 - 1990 = 36. A birth date after today
  // or in 1899 is unknown.
  const Case cases[] = {{"1990-07-01", "35"}, {"1990-06-30", "36"}, {"1990", "36"},         {"2026-07-01", "未知"},
                        {"1899-12-31", "未知"}, {"1990/05/01", "未知"}, {std::nullopt, "未知"}};
  for (const auto& c : cases) EXPECT_EQ(age_from_birth_date(c.birth, today), c.age) << c.birth.value_or("(none)");
}

TEST(PromptText, TheJsonArrayRunsFromTheFirstOpeningToTheLastClosingBracket) {
  struct Case {
    std::string_view reply;
    std::optional<std::string_view> array;
  };
  // The cut goes by bracket positions alone, so "[1] 以及 [2]" comes back whole though it is not
  // valid JSON. A closing bracket that stands only before the opening one gives nullopt.
  const Case cases[] = {
      {"结果如下：[{\"candidateId\":1,\"score\":80}]。请查收", "[{\"candidateId\":1,\"score\":80}]"},
      {"[1] 以及 [2]", "[1] 以及 [2]"},
      {"] 先闭后开 [", std::nullopt},
      {"没有数组", std::nullopt},
      {"只有开始 [", std::nullopt},
      {"只有结束 ]", std::nullopt},
      {"[[1,2],[3]]", "[[1,2],[3]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_array(c.reply), c.array) << c.reply;
}

TEST(PromptText, RepliesLoseTheirCodeFences) {
  // Repeated fences go at both ends, and the ideographic space U+3000 is trimmed like a blank. The
  // language tag is matched in lower case only, so "JSON" stays in the text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```json```json{\"a\":1}```  ", "{\"a\":1}"},
      {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
      {"```\n[1]\n``````", "[1]"},
      {"\u3000{\"a\":1}\n", "{\"a\":1}"},
      {"```", ""},
  };
  for (const auto& [reply, cleaned] : cases) EXPECT_EQ(clean_reply_text(reply), cleaned) << reply;
}

TEST(PromptText, SseBodiesAreAssembledFromTheFirstChoiceOfEachDataLine) {
  log::Capture capture;
  // Only 你 and 好 count: X belongs to a second choice, and reasoning without content adds no
  // fragment. A CRLF ending, leading blanks and a doubled "data:" prefix are tolerated, and the
  // chunk without `delta` is logged and skipped.
  std::string body =
      "event: message\n"
      ": a comment\n"
      "\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"你\"}},{\"delta\":{\"content\":\"X\"}}]}\r\n"
      "data:data: {\"choices\":[{\"delta\":{\"content\":\"好\",\"reasoning_content\":\"想\"}}]}\n"
      "  data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"只想不说\"}}]}\n"
      "data: {\"choices\":[]}\n"
      "data: {\"choices\":[{\"index\":0}]}\n"
      "data: [DONE]\n";
  auto text = assemble_sse_content(body, "测试");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  EXPECT_TRUE(capture.contains("【测试】SSE chunk 解析跳过: missing field `delta`"));
  EXPECT_TRUE(capture.contains("【测试】SSE 拼装完成，共 2 个 delta 片段"));

  EXPECT_EQ(assemble_sse_content("data: [DONE]\n\n", "测试").error(), "SSE 响应拼装失败 测试: 未提取到有效 content");
  // An empty content string still counts as content, so the result is an empty text, not the error
  // above.
  EXPECT_EQ(assemble_sse_content("data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", "测试").value(), "");
}

TEST(PromptText, TheHeaderMappingPromptIsWrittenByteForByte) {
  EXPECT_EQ(excel_mapping_system_prompt(","),
            "Excel列名映射专家。返回JSON字典{\"Excel列名\":\"系统字段名\"}。\n系统字段：name,gender,birthDate,height,"
            "weight,currentResidence,nativePlace,highestEducation,occupation,annualIncome,maritalStatus,hasChildren,"
            "hasHouse,hasCar,isStateEmployee,phone,wechat,selfIntro,mateAgeMin,mateAgeMax,mateHeightMin,mateEducation,"
            "coreRequirements");
  EXPECT_EQ(excel_mapping_system_prompt(",").size(), 347u);
  // The 23 field names have 22 separators between them, so one more byte in each gives 347 + 22 =
  // 369.
  EXPECT_EQ(excel_mapping_system_prompt(", ").size(), 369u);

  EXPECT_EQ(excel_mapping_user_message({"姓名", "性别"}, {{"张三", "男"}, {"李四", "女"}}),
            "列名：姓名、性别\n样本：\n第1行: 张三|男\n第2行: 李四|女");
  EXPECT_EQ(excel_mapping_user_message({"姓名"}, {}), "列名：姓名\n样本：\n");
  // Cells are joined without escaping, so a cell holding "|" reads as two.
  EXPECT_EQ(excel_mapping_user_message({}, {{"a|b", "c"}}), "列名：\n样本：\n第1行: a|b|c");
  // The second argument is the number of rows before these: numbering goes on at 10 + 1 = 11, and
  // an empty row keeps its number.
  EXPECT_EQ(format_sample_rows({{"x"}, {}}, 10), (std::vector<std::string>{"第11行: x", "第12行: "}));
}

}  // namespace
}  // namespace corvalen::test
