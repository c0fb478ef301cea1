// The stand-in's AI proxy on its own: the token and allowance checks, scripted answers in turn,
// the log that keeps no secret, and the built-in model's valid answers to every prompt kind the
// application sends.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "commands/ai/helpers.hpp"
#include "commands/ai/mod.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/pictures.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class AiProxy : public ::testing::Test {
 protected:
  // A refusal such as 401 still comes back as a response; a failed exchange makes `r` an error,
  // which fails the test and returns an empty response so that the caller's checks can go on. An
  // empty token still sends the header, as "Bearer " with nothing after it.
  http::Response post(const json& body, const std::string& token) {
    http::Client client;
    auto r = client.send({"POST", cloud.base_url() + "/api/ai/chat/completions",
                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body.dump(),
                          std::chrono::seconds(30)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  http::Response post(const json& body) { return post(body, tenant.admin.token); }
  // `user` is json so that it can be a plain string or an array of text and image parts. The
  // braces decide the shape: a list of pairs that each start with a string becomes an object,
  // another list an array, so "messages" is an array of two objects.
  static json chat(const std::string& system, const json& user) {
    return {{"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}}},
            {"stream", false}};
  }
  // The model's message text of a reply, JSON or streamed.
  static std::string content_of(const http::Response& r) {
    if (r.body.starts_with("data:")) return assemble_sse_content(r.body, "测试").value_or("<no content>");
    return json::parse(r.body)["choices"][0]["message"]["content"].get<std::string>();
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板", {"李红娘"});
};

TEST_F(AiProxy, TheTokenIsCheckedAndEveryRequestIsLoggedWithItsStatus) {
  EXPECT_EQ(post(chat("提示", "你好"), "").status, 401);
  EXPECT_EQ(post(chat("提示", "你好"), cloud.token(tenant.admin.matcher_db_id, -5)).status, 401);
  // The staff member's token stays the same; the account's status alone turns the answer into 403,
  // where a bad token gives 401.
  cloud.set_status(tenant.staff[0].matcher_db_id, "disabled");
  EXPECT_EQ(post(chat("提示", "你好"), tenant.staff[0].token).status, 403);
  EXPECT_EQ(post(chat("提示", "你好")).status, 200);
  auto log = cloud.ai_log();
  // Refused calls are logged too, in the order sent, so log[0] is the empty token and log[3] the
  // accepted call.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["account"], nullptr);
  EXPECT_EQ(log[0]["status"], 401);
  EXPECT_EQ(log[3]["account"], tenant.admin.matcher_db_id);
  EXPECT_EQ(log[3]["system"], "提示");
  EXPECT_EQ(log[3]["status"], 200);
  // dump() keeps Chinese text as UTF-8 and size() counts bytes, so "提示" adds 6, not 2.
  EXPECT_EQ(log[3]["bodyBytes"], chat("提示", "你好").dump().size());
}

TEST_F(AiProxy, TheMonthlyAllowanceCountsAnsweredCallsOnly) {
  cloud.quota(tenant.admin.matcher_db_id, 2);
  cloud.ai_script({"提示", "busy", 503});
  EXPECT_EQ(post(chat("提示", "1")).status, 503);
  EXPECT_EQ(post(chat("提示", "2")).status, 200);
  EXPECT_EQ(post(chat("提示", "3")).status, 200);
  // Calls 2 and 3 used up the allowance of 2. Had the 503 of call 1 counted, call 3 would have
  // been refused already.
  auto refused = post(chat("提示", "4"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"ERR_LIMIT_EXCEEDED","message":"本月额度已用完"})");
  EXPECT_EQ(post(chat("提示", "5"), tenant.staff[0].token).status, 200);  // unlimited by default

  http::Client client;
  auto credits = client.send({"GET", cloud.base_url() + "/api/user-credits", {{"Authorization", "Bearer " + tenant.admin.token}}});
  ASSERT_TRUE(credits);
  // The 503, the refused call and the staff member's call all leave `used` at 2. The outer
  // parentheses keep the preprocessor from splitting the macro's arguments at the commas inside
  // the braces.
  EXPECT_EQ(json::parse(credits->body), (json{{"quota", {{"limit", 2}, {"used", 2}}}}));
  cloud.quota(tenant.admin.matcher_db_id, -1);
  EXPECT_EQ(post(chat("提示", "6")).status, 200);
}

TEST_F(AiProxy, ScriptsMatchThePromptOpeningOrThePurposeAndAnswerInTurn) {
  // The last number is how many calls the script answers, one when left out. Scripts with the same
  // key are used in the order they were added, so "AI调用" gives 第一, 第一, 第二.
  cloud.ai_script({"AI调用", "第一", 200, 2});
  cloud.ai_script({"AI调用", "第二"});
  cloud.ai_script({"专业", "按提示"});
  // This prompt opens with none of the keys, so a match has to come from "purpose".
  json by_purpose = chat("别的提示", "你好");
  by_purpose["purpose"] = "AI调用";
  EXPECT_EQ(content_of(post(by_purpose)), "第一");
  // A call answered under another key doesn't use up a turn: the next by_purpose call still gets
  // the second 第一.
  EXPECT_EQ(content_of(post(chat("专业婚介红娘", "你好"))), "按提示");
  EXPECT_EQ(content_of(post(by_purpose)), "第一");
  EXPECT_EQ(content_of(post(by_purpose)), "第二");
  EXPECT_EQ(cloud.ai_log().back()["answeredBy"], "script");
  // Used up: the built-in model answers.
  EXPECT_EQ(content_of(post(by_purpose)), "好的，已收到。");
  EXPECT_EQ(cloud.ai_log().back()["answeredBy"], "model");

  json streamed = chat("提示", "你好");
  streamed["stream"] = true;
  auto r = post(streamed);
  // rfind(..., 0) returning 0 tests for a prefix, so a charset after the media type is accepted.
  EXPECT_EQ(r.header("content-type").value_or("").rfind("text/event-stream", 0), 0u);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
}

TEST_F(AiProxy, TheBuiltInModelReadsAProfileOutOfText) {
  std::string prompt = "你是一个经验丰富的线下婚介所（红娘）专业档案录入专家。\n从非结构化文本中提取结构化会员档案信息，返回 JSON 对象。";
  std::string text = "姓名：王小红，女，1993年8月6日出生，身高165cm，现居杭州市西湖区，电话13912345678，微信号 wxh_1993，本科。";
  auto profile = json::parse(content_of(post(chat(prompt, text))));
  EXPECT_TRUE(validate_llm_output_strict(client_profile_schema(), profile)) << profile.dump();
  EXPECT_EQ(profile.size(), 67u);
  EXPECT_EQ(profile["name"], "王小红");
  EXPECT_EQ(profile["gender"], "female");
  EXPECT_EQ(profile["birthDate"], "1993-08-06");
  EXPECT_EQ(profile["height"], 165);
  EXPECT_EQ(profile["currentResidence"], "杭州");
  EXPECT_EQ(profile["phone"], "13912345678");
  EXPECT_EQ(profile["wechat"], "wxh_1993");
  // Alone this would pass for a missing key too, since operator[] inserts null. The count of 67,
  // taken before the lookups, is what shows that unknown facts are present as null.
  EXPECT_EQ(profile["occupation"], nullptr);

  // The other ways texts put these facts.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // An age gives a year alone, so the birth date falls on 1 January: 28 years old in 2025 gives
  // 1997-01-01. tm_year counts from 1900, hence the addition.
  std::string born_28_years_ago = std::to_string(local.tm_year + 1900 - 28) + "-01-01";
  const std::pair<std::string, json> more[] = {
      {"我叫李雷，28岁，身高1.80m，坐标上海",
       {{"name", "李雷"}, {"birthDate", born_28_years_ago}, {"height", 180}, {"currentResidence", "上海"}}},
      {"陈静，女，1992年生，175cm，在成都工作", {{"name", "陈静"}, {"gender", "female"}, {"birthDate", "1992-01-01"},
                                              {"height", 175}, {"currentResidence", "成都"}}},
  };
  for (const auto& [said, facts] : more) {
    auto read = json::parse(content_of(post(chat(prompt, said))));
    for (const auto& [k, v] : facts.items()) EXPECT_EQ(read[k], v) << said << " " << k;
  }

  // The incremental form names only what the text tells; images go in parts with the text.
  json parts = json::array({{{"type", "text"}, {"text", "他身高1米78，微信同手机号 13800138000"}},
                            {{"type", "image_url"}, {"image_url", {{"url", "https://oss.example/a.jpg"}}}}});
  auto update = json::parse(content_of(post(chat(prompt + "\n\n【增量更新模式】\n以下是该客户当前档案：\n{}", parts))));
  // Whole objects are compared, so an extra null key would fail. 他 gives the gender, 1米78 becomes
  // 178, and 微信同手机号 copies the phone number into "wechat".
  EXPECT_EQ(update, (json{{"gender", "male"}, {"height", 178}, {"phone", "13800138000"}, {"wechat", "13800138000"}}));
}

TEST_F(AiProxy, TheBuiltInModelAnswersEveryOtherPromptKindWithinItsContract) {
  const std::string initiator = "称谓：张先生，性别：男，年龄：30岁，身高：178cm，学历：本科，年收入：30万，城市：杭州";
  const std::string candidate = "称谓：王女士，性别：女，年龄：28岁，身高：165cm，学历：本科，年收入：20万，城市：杭州";

  auto mapping = json::parse(content_of(post(chat(excel_mapping_system_prompt(", "), "列名：姓名、出生日期、年收入（万）、未知列\n样本：\n"))));
  EXPECT_EQ(mapping, (json{{"姓名", "name"}, {"出生日期", "birthDate"}, {"年收入（万）", "annualIncome"}}));

  // The log is checked for this picture's type and size below, so 120 and 160 must match there.
  auto picture = crypto::base64_encode(crypto::as_bytes(picture_bytes(PictureKind::Jpeg, 120, 160)));
  json avatar = chat("专业婚介红娘审核头像。返回JSON：{}",
                     json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + picture}}}},
                                  {{"type", "text"}, {"text", "分析头像"}}}));
  auto judged = json::parse(content_of(post(avatar)));
  EXPECT_TRUE(validate_llm_output_strict(avatar_schema(), judged)) << judged.dump();
  EXPECT_EQ(judged["isRealPerson"], true);
  EXPECT_EQ(cloud.ai_log().back()["images"], (json::array({{{"mediaType", "image/jpeg"}, {"width", 120}, {"height", 160}}})));

  auto deep = json::parse(content_of(post(chat(R"(专业婚介红娘。返回JSON：{"score":0-100整数,"analysis":"100-200字分析","match_script":"50字撮合话术"})",
                                               "【发起方】\n" + initiator + "\n\n【候选人】\n" + candidate))));
  // The parser stores a whole number without a minus sign as unsigned, so this rules out fractions
  // and negatives alike.
  EXPECT_TRUE(deep["score"].is_number_unsigned() && deep["score"] <= 100) << deep.dump();
  EXPECT_TRUE(deep["analysis"].is_string() && deep["match_script"].is_string());
  EXPECT_NE(deep["analysis"].get<std::string>().find("杭州"), std::string::npos);

  auto pair = json::parse(content_of(post(chat("你是一位资深的线下金牌红娘。我现在会给你两位客户的详细档案",
                                               "【发起方】" + initiator + "\n\n【候选方】" + candidate))));
  EXPECT_TRUE(pair["score"].is_number_integer() && pair["analysis"].is_string() && pair["pitch_script"].is_string());
  // The same pair always gets the same score.
  auto again = json::parse(content_of(post(chat("你是一位资深的线下金牌红娘。", "【发起方】" + initiator + "\n\n【候选方】" + candidate))));
  // The system text was shorter this time and the user text the same, so the score may not depend
  // on the rest of the prompt or on chance.
  EXPECT_EQ(again["score"], pair["score"]);

  // Candidate 7 lives in the initiator's city and is close in age; candidate 9 is 45, lives
  // elsewhere and has the initiator's gender, so 7 must score higher. One age is a string, the
  // other a number.
  json candidates = json::array({{{"candidateId", 7}, {"age", "28"}, {"currentResidence", "杭州"}, {"gender", "女"}},
                                 {{"candidateId", 9}, {"age", 45}, {"currentResidence", "成都"}, {"gender", "男"}}});
  auto scores = json::parse(content_of(post(chat("你是一个顶级的资深红娘。请根据发起方的个人资料与择偶要求，对以下候选人进行匹配度打分",
                                                 "【发起方信息】\n" + initiator + "\n\n【候选人列表（JSON）】\n" + candidates.dump()))));
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0]["candidateId"], 7);
  EXPECT_EQ(scores[1]["candidateId"], 9);
  EXPECT_GT(scores[0]["score"].get<int>(), scores[1]["score"].get<int>());
  for (const auto& s : scores) EXPECT_TRUE(s["score"] >= 0 && s["score"] <= 100);

  // The commentary streams, as its command reads it line by line.
  auto comment = post(chat("资深红娘。根据双方资料撰写约200字匹配精析：核心契合点、潜在磨合点、沟通切入点话术。直接输出正文。",
                           "【发起方】\n" + initiator + "\n\n【候选人】\n" + candidate));
  // chat() sets "stream" to false, yet this prompt kind must still answer as a stream.
  ASSERT_TRUE(comment.body.starts_with("data: ")) << comment.body;
  EXPECT_NE(content_of(comment).find("核心契合点"), std::string::npos);

  // Here both profiles sit in the system prompt, and the user message holds just the notes on the
  // meeting.
  auto progress = json::parse(content_of(post(chat("你是一位顶级的资深情感导师，专注于线下婚介所的感情辅导工作。\n\n【发起方档案】\n" + initiator +
                                                       "\n个人介绍：\n\n【目标方档案】\n" + candidate + "\n个人介绍：\n\n",
                                                   "周末两人见面吃饭，聊得来，约好下周去看展"))));
  EXPECT_TRUE(progress["extracted_progress"].is_string() && progress["ai_advice"].is_string() &&
              progress["ai_script"].is_string());
  EXPECT_TRUE(progress["new_score"].is_number() && progress["new_score"] >= 0 && progress["new_score"] <= 100);
}

}  // namespace
}  // namespace corvalen::test
