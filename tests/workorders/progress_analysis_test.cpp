// The AI progress analysis: the reading of a reply (score clamped, delta rounded), the prompt and
// the request body as they go out (captured by a proxy of our own), and the command through the
// dispatcher against corvalen-cloud's built-in model: the record and the score it writes, the
// screenshots, the refusals before any request, and the replies or work orders that leave
// nothing written.
#include <ctime>

#include "domain/ai_throttle.hpp"
#include "commands/match_progress/analysis.hpp"
#include "progress_fixture.hpp"
#include "support/capturing_proxy.hpp"
#include "support/pictures.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Covers the AI analysis from the inside out: the reply reader and the prompt builder are called
// directly, then the command runs as a whole. By default the command talks to the fixture's cloud,
// whose ai_log shows what reached the model; use_proxy redirects it through the settings table and
// must be called before analyze. The command tests compare the reply with the stored record, the
// work order's score and time, and the attachments. The refusal tests count requests and rows to
// show how far a failed call got. The instruction text here has to match the end of the built
// prompt character for character.
constexpr std::string_view kInstructions =
    "我现在会给你【最新的聊天截图或文字进展描述】，请仔细分析他们当前的互动状态与感情温度。\n"
    "必须返回纯 JSON，不得有任何 Markdown 标记，包含以下四个字段：\n"
    "- extracted_progress（字符串）：客观总结本次进展的核心事实，如「男方主动约了周末见面，女方同意但提出改在下午」\n"
    "- ai_advice（字符串）：指出情感升温/冷却点或潜在危机，给出具体的破冰话题或推进节奏建议，200字左右\n"
    "- ai_script（字符串）：直接生成一段供客户复制发送的微信回复话术，语气自然，符合双方性格与当前感情阶段，150字左右\n"
    "- new_score（数字，0-100）：结合本次互动，重新评估双方的契合与进展评分";

// The content is often JSON itself, but it travels as an escaped string inside the outer JSON, so
// a reader has to parse twice.
std::string chat_reply(const std::string& content) {
  return json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
}

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900, so 125 stands for 2025.
  return tm.tm_year + 1900;
}

TEST(ProgressReply, TextsScoreAndDeltaFollowTheContract) {
  // When texts is set, the three texts must equal those of the last case; otherwise none of them
  // may have a value.
  struct Case {
    std::string reply;
    std::optional<double> previous;
    double score;
    std::int32_t delta;
    bool texts;
  };
  // With 85 before, 120 is clamped to 100 and the delta is 15. The string "90" is no number, so
  // the old 70.5 stays with delta 0, and the advice 7 is dropped because it is no text. With no
  // score before, the delta counts from 0, so 72.5 gives 73. An array or a bare string is valid
  // JSON without usable fields: the previous score stays, or 0 if there was none.
  const std::vector<Case> cases = {
      {R"({"new_score":120})", 85.0, 100.0, 15, false},
      {R"({"new_score":"90","ai_advice":7})", 70.5, 70.5, 0, false},
      {R"({"new_score":72.5})", std::nullopt, 72.5, 73, false},
      {R"({"new_score":70})", 70.5, 70.0, -1, false},  // minus one half rounds away from zero
      {R"({"new_score":-5})", 10.0, 0.0, -10, false},
      {R"([{"new_score":99}])", 40.0, 40.0, 0, false},
      {R"("就这样")", std::nullopt, 0.0, 0, false},
      {R"({"extracted_progress":"约了周末","ai_advice":"趁热打铁","ai_script":"周末见？","new_score":80,"extra":1})",
       60.0, 80.0, 20, true},
  };
  for (const auto& c : cases) {
    auto r = read_progress_reply(c.reply, c.previous);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(r->new_score, c.score) << c.reply;
    EXPECT_EQ(r->score_delta, c.delta) << c.reply;
    EXPECT_EQ(r->extracted_progress, c.texts ? std::optional<std::string>("约了周末") : std::nullopt) << c.reply;
    EXPECT_EQ(r->ai_advice, c.texts ? std::optional<std::string>("趁热打铁") : std::nullopt) << c.reply;
    EXPECT_EQ(r->ai_script, c.texts ? std::optional<std::string>("周末见？") : std::nullopt) << c.reply;
  }
  // Only a reply that is not JSON at all is an error, and the message then carries the original
  // reply for diagnosis.
  auto bad = read_progress_reply("好的，我来分析", 50.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "UNKNOWN_ERROR");
  EXPECT_TRUE(bad.error().message().starts_with("AI 返回格式错误: ")) << bad.error().message();
  EXPECT_TRUE(bad.error().message().ends_with(" | 原文: 好的，我来分析")) << bad.error().message();
}

TEST(ProgressPrompt, AgesOnTodayAndTheTimelineHeading) {
  const LocalDate today{2025, 6, 14};
  ProgressProfile other{.name = "陈志远", .gender = "male"};
  // On 2025-06-14 a birthday on the 15th has not come yet, so the age is 34, while one on the 14th
  // already gives 35. A bare year or year and month uses the plain difference of years. A birth
  // date in the future is unknown, not a negative age.
  const std::vector<std::pair<std::optional<std::string>, std::string>> ages = {
      {"1990", "35岁"},       {"1990-06", "35岁"},   {"1990-06-15", "34岁"}, {"1990-06-14", "35岁"},
      {"+1990-01-01", "35岁"}, {"一九九零", "未知"}, {"", "未知"},           {"1990-6x-01", "未知"},
      {"2030-01-01", "未知"}, {std::nullopt, "未知"},
  };
  for (const auto& [birth, age] : ages) {
    ProgressProfile p{.name = "林晓雨", .gender = "female", .birth_date = birth};
    std::string prompt = build_progress_prompt(p, other, {}, today);
    // The search text includes the words around the age and the comma after it, so the age has to
    // match as a whole.
    EXPECT_NE(prompt.find("称谓：林女士，性别：女，年龄：" + age + "，"), std::string::npos) << birth.value_or("NULL");
  }

  const std::string profiles_end = "个人介绍：未知\n\n";
  // Both profiles end with this marker, so rfind is needed to cut after the second one; what
  // remains is the timeline, if there is one, and the instructions.
  auto tail = [&](std::vector<ProgressTimelineEntry> timeline) {
    std::string prompt = build_progress_prompt(other, other, timeline, today);
    return prompt.substr(prompt.rfind(profiles_end) + profiles_end.size());
  };
  EXPECT_EQ(tail({}), kInstructions) << "no records: no heading";
  // The heading depends on there being entries, not on their texts: an entry without progress
  // yields no line but still brings the heading.
  EXPECT_EQ(tail({{"2025-03-01 09:00:00", std::nullopt}}), "【历史交往时间线】\n\n" + std::string(kInstructions));
  EXPECT_EQ(tail({{"2025-03-01 09:00:00", "第一次见面"}, {"2025-03-02 09:00:00", std::nullopt},
                  {"2025-03-05 20:00:00", "看了电影"}}),
            "【历史交往时间线】\n- 2025-03-01 09:00:00：第一次见面\n- 2025-03-05 20:00:00：看了电影\n\n" +
                std::string(kInstructions));
}

class Analysis : public test::ProgressWork {
 protected:
  void use_proxy(const std::string& base) {
    // The row is replaced if it exists, so a test can set the address whatever the settings held
    // before.
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('proxy_base_url', ?)", base);
  }
};

TEST_F(Analysis, TheBuiltInModelsReadingBecomesTheNextRecordAndTheScore) {
  // This follow-up takes number 1, so the analysis below has to continue the same timeline as
  // number 2.
  ASSERT_TRUE(follow_up(order, "第一次电话").ok);
  auto r = analyze(order, "周六一起吃饭了，她说很开心，期待下次见面");
  ASSERT_TRUE(r.ok) << r.wire;
  const json& record = r.value["record"];
  // The model chooses the score, so it is only checked for its range here and then reused in the
  // expectations that follow.
  const double score = r.value["newScore"];
  EXPECT_GE(score, 0.0);
  EXPECT_LE(score, 100.0);
  EXPECT_EQ(record["matchWorkOrderId"], order);
  EXPECT_EQ(record["rawInputText"], "周六一起吃饭了，她说很开心，期待下次见面");
  EXPECT_EQ(record["extractedProgress"], "本次进展：周六一起吃饭了，她说很开心，期待下次见面");
  EXPECT_TRUE(record["aiAdvice"].is_string() && record["aiScript"].is_string()) << r.wire;
  EXPECT_EQ(record["scoreDelta"], static_cast<std::int64_t>(score)) << "from no score, counted as 0";
  EXPECT_EQ(record["isAiGenerated"], true);
  EXPECT_TRUE(r.wire.starts_with(R"({"record":{"id":)")) << r.wire;
  // The work order takes over both the new score and the record's time, as one pair.
  EXPECT_EQ(stamp(order), fmt::format("{:.1f}|{}", score, record["recordTime"].get<std::string>()));
  EXPECT_EQ(records(order)[1], fmt::format("2|1|周六一起吃饭了，她说很开心，期待下次见面|本次进展：周六一起吃饭了，她说很开心，期待下次见面|{}",
                                           static_cast<std::int64_t>(score)));
  EXPECT_EQ(audits("match.progress.ai_advice"),
            (std::vector<std::string>{fmt::format(R"(-|-|{{"new_score":{:.1f},"work_order_id":{}}})", score, order)}));

  // Without a text the model is asked the default question, which is no news of the pair.
  auto quiet = analyze(order);
  ASSERT_TRUE(quiet.ok) << quiet.wire;
  EXPECT_EQ(quiet.value["record"]["rawInputText"], nullptr);
  EXPECT_TRUE(records(order)[2].starts_with("3|1|NULL|双方保持联系，暂无新的明确进展|")) << records(order)[2];
  auto shots = analyze(order, nullptr, {picture("chat.png", test::picture_bytes(test::PictureKind::Png, 80, 120))});
  ASSERT_TRUE(shots.ok) << shots.wire;
  EXPECT_EQ(shots.value["record"]["extractedProgress"], "收到1张聊天截图，双方保持互动");

  auto log = cloud.ai_log();
  // There are three analyses and three requests; the follow-up at the start did not go to the
  // model.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["images"], json::array({{{"mediaType", "image/jpeg"}, {"width", 80}, {"height", 120}}}))
      << "a PNG goes under the JPEG media type";
  for (const auto& e : log) {
    EXPECT_EQ(e["answeredBy"], "model");
    EXPECT_EQ(e["account"], me);
    EXPECT_TRUE(e["system"].get<std::string>().starts_with("你是一位顶级的资深情感导师")) << e.dump();
  }
}

TEST_F(Analysis, ThePromptAndTheBodyGoOutAsWritten) {
  const std::string initiator_uid = crypto::uuid_v4();
  const std::string target_uid = crypto::uuid_v4();
  // The initiator has every profile field filled and the target below only a name and a gender, so
  // one prompt shows both the values and their fallbacks. The flags have three outcomes: 1 gives
  // 有, 0 gives 无 and NULL gives 未知.
  exec("INSERT INTO members (matchmaker_id, name, gender, birth_date, height, highest_education, annual_income, "
       "current_residence, marital_status, has_house, has_car, is_state_employee, extra_profile, client_uid) "
       "VALUES (?, '林晓雨', 'female', '1990', 165, '本科', 30, '杭州', '未婚', 1, 0, 1, '{\"selfIntro\":\"喜欢旅行\"}', ?)",
       me, initiator_uid);
  // 欧阳 is a surname of two characters, so the form of address must be 欧阳先生 and not 欧先生.
  exec("INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (?, '欧阳志远', 'male', ?)", me, target_uid);
  const auto id = work_order({initiator_uid, target_uid, me});
  exec("UPDATE match_work_orders SET ai_match_score = 85 WHERE id = ?", id);
  // The second record has no extracted progress, so only the first may appear in the timeline of
  // the prompt.
  exec("INSERT INTO match_progress_records (match_work_order_id, record_time, extracted_progress) VALUES "
       "(?, '2025-03-02 10:00:00', '第一次见面，聊得很投机'), (?, '2025-03-01 09:00:00', NULL)",
       id, id);

  test::CapturingProxy proxy(chat_reply(R"({"extracted_progress":"约了周末","new_score":120})"));
  // Surplus slashes at the end of the configured address must not keep the request from arriving.
  use_proxy(proxy.base_url() + "//");
  auto r = analyze(id);
  ASSERT_TRUE(r.ok) << r.wire;

  // The age is computed from the current year because the birth date is only "1990", which needs
  // no month or day.
  const std::string prompt = fmt::format(
      "你是一位顶级的资深情感导师，专注于线下婚介所的感情辅导工作。\n\n"
      "【发起方档案】\n称谓：林女士，性别：女，年龄：{}岁，身高：165cm，学历：本科，年收入：30万，城市：杭州，婚史：未婚，"
      "有房：有，有车：无，体制内：有\n个人介绍：喜欢旅行\n\n"
      "【目标方档案】\n称谓：欧阳先生，性别：男，年龄：未知，身高：未知cm，学历：未知，年收入：未知万，城市：未知，婚史：未知，"
      "有房：未知，有车：未知，体制内：未知\n个人介绍：未知\n\n"
      "【历史交往时间线】\n- 2025-03-02 10:00:00：第一次见面，聊得很投机\n\n{}",
      local_year() - 1990, kInstructions);
  ASSERT_EQ(proxy.bodies().size(), 1u);
  // The raw text is compared, not the parsed JSON, so the order of the keys counts as well.
  // Dumping the prompt on its own gives it the same escaping as in the body. With neither text nor
  // images, the user content is a default question as a plain string.
  EXPECT_EQ(proxy.bodies()[0],
            R"({"messages":[{"content":)" + json(prompt).dump() +
                R"(,"role":"system"},{"content":"请根据双方档案和历史进展给出当前感情阶段诊断。","role":"user"}],)"
                R"("response_format":{"type":"json_object"},"stream":false})");
  // The proxy is called with the token of the logged-in account.
  EXPECT_EQ(proxy.authorization(), "Bearer " + admin().token);

  // The reply's 120 is clamped to 100, and against the stored 85 that makes a delta of 15. The two
  // texts the reply leaves out become null.
  EXPECT_EQ(r.value["newScore"], 100.0);
  EXPECT_EQ(r.value["record"]["scoreDelta"], 15);
  EXPECT_EQ(r.value["record"]["extractedProgress"], "约了周末");
  EXPECT_EQ(r.value["record"]["aiAdvice"], nullptr);
  EXPECT_EQ(r.value["record"]["aiScript"], nullptr);
  EXPECT_TRUE(r.wire.ends_with(R"(,"isAiGenerated":true},"newScore":100.0})")) << r.wire;
  // Only the score and the bar are compared, since the time behind them changes with every run.
  EXPECT_EQ(stamp(id).substr(0, 6), "100.0|");
}

TEST_F(Analysis, ScreenshotsGoAsJpegPartsAndAreStoredAfterTheCommit) {
  const std::string png = test::picture_bytes(test::PictureKind::Png, 12, 9);
  const std::string jpeg = test::picture_bytes(test::PictureKind::Jpeg, 10, 10);
  const auto a = picture("a.png", png);
  const auto b = picture("b.jpg", jpeg);
  test::CapturingProxy proxy(chat_reply(R"({"new_score":72.5})"));
  use_proxy(proxy.base_url());

  auto r = analyze(order, nullptr, {a, b});
  ASSERT_TRUE(r.ok) << r.wire;
  ASSERT_EQ(proxy.bodies().size(), 1u);
  const std::string body = proxy.bodies()[0];
  EXPECT_NE(body.find(R"(,{"content":[{"image_url":{"url":"data:image/jpeg;base64,)"), std::string::npos);
  // The bytes go out unchanged as base64, and the PNG is labelled image/jpeg just like the JPEG.
  auto image = [](const std::string& bytes) {
    return json{{"image_url", {{"url", "data:image/jpeg;base64," + crypto::base64_encode(crypto::as_bytes(bytes))}}},
                {"type", "image_url"}};
  };
  // With pictures the content is a list of parts: the images in the order given, then one text
  // part, which holds a question about screenshots when no text was passed.
  EXPECT_EQ(json::parse(body)["messages"][1]["content"],
            json::array({image(png), image(jpeg),
                         {{"text", "请分析以上聊天截图中的互动进展，结合双方档案给出感情诊断。"}, {"type", "text"}}}));
  EXPECT_EQ(r.value["newScore"], 72.5);
  EXPECT_EQ(r.value["record"]["scoreDelta"], 73) << "72.5 from no score rounds away from zero";

  auto rows = attachments_of(r.value["record"]["id"]);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("a.png|attachments/work_order_progress/")) << rows[0];
  EXPECT_TRUE(rows[1].ends_with(fmt::format(".jpg|jpg|{}", jpeg.size()))) << rows[1];

  // An empty text is sent and stored as it came.
  auto empty = analyze(order, "");
  ASSERT_TRUE(empty.ok) << empty.wire;
  EXPECT_EQ(json::parse(proxy.bodies().at(1))["messages"][1]["content"], "");
  EXPECT_EQ(records(order), (std::vector<std::string>{"1|1|NULL|NULL|73", "2|1||NULL|0"}));
  EXPECT_EQ(stamp(order).substr(0, 5), "72.5|");
}

TEST_F(Analysis, RefusalsComeBeforeAnyRequestAndWriteNothing) {
  // A fresh uuid belongs to no member row, which makes that side of the pair a client who is not
  // on this device.
  const auto target_elsewhere = work_order({uid_of(member(me, "周雅")), crypto::uuid_v4(), me});
  const auto initiator_elsewhere = work_order({crypto::uuid_v4(), uid_of(member(me, "吴昊")), me});
  const auto tombstoned = work_order_between(member(me, "赵敏"), member(me, "钱亮"), me);
  exec("UPDATE match_work_orders SET tombstoned_at = '2025-02-01 00:00:00' WHERE id = ?", tombstoned);
  const std::string missing = (pictures / "nowhere.png").string();
  const std::string gone = "FORBIDDEN|权限拒绝: 这张工单已随客户转出本机，本机只保留统计所需的字段（锚点、状态、终止原因码）";

  EXPECT_EQ(app_error(analyze(target_elsewhere, "见面了")),
            "UNKNOWN_ERROR|错误: 这张工单的目标方客户不在本机，做不了情感分析");
  EXPECT_EQ(app_error(analyze(initiator_elsewhere, "见面了")),
            "UNKNOWN_ERROR|错误: 这张工单的发起方客户不在本机，做不了情感分析");
  const std::string ok = picture("ok.png", test::picture_bytes(test::PictureKind::Png, 3, 3));
  // One bad picture refuses the whole analysis, even next to a good one, whereas a follow-up skips
  // such files and goes on.
  EXPECT_EQ(app_error(analyze(order, "见面了", {ok, missing})), "IO_ERROR|IO 错误: 图片文件不存在: " + missing);
  // A file that is no picture is not sent, whatever its name says (here the process's environment).
  const std::string text = picture("chat.jpg", "CORVALEN_BRIDGE_TOKEN=secret\nHOME=/root\n");
  EXPECT_EQ(app_error(analyze(order, "见面了", {ok, text})),
            "IO_ERROR|IO 错误: 不是可读取的图片 " + text + ": 不是能识别的图片格式");
  EXPECT_EQ(app_error(analyze(order, "见面了", {"/proc/self/environ"})),
            "IO_ERROR|IO 错误: 不是可读取的图片 /proc/self/environ: 不是能识别的图片格式");
  EXPECT_EQ(app_error(analyze(9999, "见面了")), "UNKNOWN_ERROR|错误: 工单不存在 id=9999");
  EXPECT_EQ(app_error(analyze(tombstoned, "见面了")), gone);
  EXPECT_EQ(app_error(follow_up(tombstoned, "见面了")), gone);
  // The same unknown id gets another message here than from the analysis, because the follow-up
  // stumbles over the missing anchor.
  EXPECT_EQ(app_error(follow_up(9999, "见面了")),
            "UNKNOWN_ERROR|错误: 工单 9999 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）");
  {
    // The permits live in this vector until the block ends and are then released together.
    // Dereferencing each try_acquire needs a free permit, so this loop also depends on the refused
    // calls above having returned theirs.
    std::vector<AiThrottle::Permit> busy;
    for (int i = 0; i < AiThrottle::kPermits; ++i) busy.push_back(std::move(*app.throttle->try_acquire()));
    EXPECT_EQ(app_error(analyze(order, "见面了")), "UNKNOWN_ERROR|错误: 当前 AI 算力通道拥挤（最多 3 路并发），请稍后再试");
    // A follow-up asks no model, so it must succeed while the permits are taken.
    EXPECT_TRUE(follow_up(order, "不经过 AI 的跟进不占通道").ok);
  }
  EXPECT_TRUE(analyze(order, "通道空出来了").ok) << "the refused calls gave their permits back";

  // The proxy address is read after every check of the work order and its material.
  exec("ALTER TABLE settings RENAME TO settings_away");
  EXPECT_EQ(app_error(analyze(9999, "见面了")), "UNKNOWN_ERROR|错误: 工单不存在 id=9999");
  EXPECT_EQ(app_error(analyze(order, "见面了", {missing})), "IO_ERROR|IO 错误: 图片文件不存在: " + missing);
  EXPECT_TRUE(app_error(analyze(order, "见面了")).starts_with("UNKNOWN_ERROR|错误: 读取代理服务器配置失败: "));
  exec("ALTER TABLE settings_away RENAME TO settings");

  EXPECT_EQ(cloud.ai_log().size(), 1u) << "only the last analysis reached the model";
  // The two records are the follow-up made while the permits were held and the analysis after they
  // were released. Only the analysis set a score, which is why one work order has one below.
  EXPECT_EQ(count("match_progress_records"), 2);
  EXPECT_EQ(count("attachments"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM match_work_orders WHERE ai_match_score IS NOT NULL"), 1);
}

TEST_F(Analysis, AnUnreadableReplyOrAWorkOrderWithoutAnchorLeavesNothingWritten) {
  // With a score already in place, the later comparison of the stamp would reveal a score that was
  // overwritten or cleared.
  exec("UPDATE match_work_orders SET ai_match_score = 70.5 WHERE id = ?", order);
  const std::string before = stamp(order);
  // The match text is the opening of the system prompt, so the scripted answer, which is not JSON,
  // applies to this analysis.
  cloud.ai_script({.match = "你是一位顶级的资深情感导师", .reply = "这次先不给 JSON"});
  // The picture is valid, so the empty attachments table at the end shows that a failed reading
  // stores no images either.
  auto r = analyze(order, "见面了", {picture("a.png", test::picture_bytes(test::PictureKind::Png, 3, 3))});
  const std::string error = app_error(r);
  EXPECT_TRUE(error.starts_with("UNKNOWN_ERROR|错误: AI 返回格式错误: ")) << error;
  EXPECT_TRUE(error.ends_with(" | 原文: 这次先不给 JSON")) << error;

  // Without its uid the work order cannot take a record, and this only comes out after the model
  // was asked, as the count of 2 requests shows.
  exec("UPDATE match_work_orders SET work_order_uid = NULL WHERE id = ?", order);
  EXPECT_EQ(app_error(analyze(order, "见面了")),
            fmt::format("UNKNOWN_ERROR|错误: 工单 {} 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）", order));
  EXPECT_EQ(cloud.ai_log().size(), 2u) << "both asked the model first";
  EXPECT_EQ(stamp(order), before);
  EXPECT_EQ(count("match_progress_records"), 0);
  EXPECT_EQ(count("attachments"), 0);
  EXPECT_TRUE(audits("match.progress.ai_advice").empty());
}

// Builds on the plain WorkOrders fixture, so the test logs in as staff itself and brings its own
// analyze and follow_up helpers.
class StaffProgress : public test::WorkOrders {};

TEST_F(StaffProgress, OtherMatchmakersWorkOrdersAreRefusedByTheGate) {
  const auto me = staff().matcher_db_id;
  login(staff());
  matchmaker_row(5, "李红娘", std::nullopt);
  // Matchmaker 5 owns this work order, but its initiator is the staff member's client, and that
  // one side is enough for access. In the next one both clients belong to matchmaker 5.
  const auto mine = work_order_between(member(me, "林晓雨"), member(5, "陈志远"), 5);
  const auto foreign = work_order_between(member(5, "周雅"), member(5, "吴昊"), 5);
  auto analyze = [&](std::int64_t id) {
    return call("analyze_match_progress",
                {{"jwtToken", staff().token}, {"workOrderId", id}, {"inputText", "见面了"}, {"imagePaths", json::array()}});
  };
  auto follow_up = [&](std::int64_t id) {
    return call("add_work_order_followup", {{"orderId", id}, {"content", "见面了"}, {"imagePaths", json::array()}});
  };
  EXPECT_EQ(app_error(analyze(foreign)), "FORBIDDEN|权限拒绝: 无权查看其他红娘的工单");
  EXPECT_EQ(app_error(follow_up(foreign)), "FORBIDDEN|权限拒绝: 无权查看其他红娘的工单");
  // The gate refuses before a request is sent, so the foreign work order costs no model call.
  EXPECT_TRUE(cloud.ai_log().empty());
  EXPECT_EQ(count("match_progress_records"), 0);

  // A work order that joins one of the staff's own clients is theirs to follow.
  EXPECT_TRUE(follow_up(mine).ok);
  auto analysed = analyze(mine);
  ASSERT_TRUE(analysed.ok) << analysed.wire;
  // The follow-up took number 1 and the analysis number 2, so both kinds of record share one
  // count.
  EXPECT_EQ(integer("SELECT MAX(seq) FROM match_progress_records WHERE match_work_order_id = ?", mine), 2);
}

}  // namespace
}  // namespace corvalen
