// The pair analyses driven as the page drives them, against the stand-in's AI proxy: the deep
// analysis of a pair and its stored results read back, batch scoring, the streamed commentary with
// its events, and the deep match of chosen candidates with its scores on the work orders. Request
// bodies are checked byte for byte at a capturing proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "bridge/http_bridge.hpp"
#include "commands/ai/match_analysis.hpp"
#include "commands/ai/stream.hpp"
#include "commands/ai_task/match_tasks.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "runtime/task_owner.hpp"
#include "runtime/worker_pool.hpp"
#include "support/account_db.hpp"
#include "support/busy_workers.hpp"
#include "support/capturing_proxy.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

constexpr const char* kDeepPrompt = "你是一位资深的线下金牌红娘";
// These texts tell ai_script which analysis a queued reply belongs to, so each has to stay a
// literal part of the system prompt the program sends.
constexpr const char* kBatchPrompt = "你是一个顶级的资深红娘。请根据发起方的个人资料与择偶要求";
constexpr const char* kCommentaryPrompt = "资深红娘。根据双方资料撰写约200字匹配精析";
constexpr const char* kDeepMatchPrompt = "专业婚介红娘。返回JSON：{\"score\"";

// The model's answer travels as a string inside the chat reply, so an answer that is itself JSON
// gets escaped once more by dump. json::array keeps choices a list even with one entry.
std::string chat_reply(const std::string& content) {
  return json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
}

class PairAnalysis : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the two members are already stored when the identity is
  // set. The identity lives outside the fixture, and TearDown clears it to keep it from reaching
  // the next test.
  void SetUp() override { set_verified_identity({tenant.admin.matcher_db_id, "admin"}); }
  void TearDown() override { clear_identity_cache(); }

  // The fixed values here, such as 165 or 178 cm, 本科, 30 and 上海, come back word for word in the
  // request body tests, so changing one breaks those expectations. Each member gets a fresh
  // client_uid, which add_work_order looks up. A failed insert is reported, but the function still
  // returns an id.
  std::int64_t add_member(const std::string& name, const std::string& gender, const std::string& extra = "") {
    auto c = db.connect();
    auto r = c.execute(
        "INSERT INTO members (name, gender, birth_date, height, highest_education, annual_income, current_residence, "
        "status, client_uid, mate_preferences, extra_profile) VALUES (?, ?, '1992-03-04', ?, '本科', 30, '上海', '服务中', "
        "?, ?, ?)",
        name, gender, gender == "female" ? 165 : 178, crypto::uuid_v4(),
        R"({"coreRequirements":"踏实稳重"})", json{{"selfIntro", "喜欢旅行" + extra}}.dump());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    // SQLite keeps the last row id per connection, so it is read from the connection that did the
    // insert.
    return c.last_insert_rowid();
  }
  // A work order row from `from` to `to`, joined through the members' client_uid.
  std::int64_t add_work_order(std::int64_t from, std::int64_t to, const std::string& status,
                              const char* updated_at = "2026-01-01 08:00:00") {
    auto c = db.connect();
    // Both ids are bound twice: once as the member ids and once for the subqueries that fetch each
    // client_uid. The old default of updated_at lets a test tell a row that was touched from one
    // that was left alone.
    auto r = c.execute(
        "INSERT INTO match_work_orders (batch_id, initiator_member_id, target_member_id, status, initiator_client_uid, "
        "target_client_uid, work_order_uid, updated_at) VALUES ('b', ?, ?, ?, (SELECT client_uid FROM members WHERE id = ?), "
        "(SELECT client_uid FROM members WHERE id = ?), ?, ?)",
        from, to, status, from, to, crypto::uuid_v4(), updated_at);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return c.last_insert_rowid();
  }
  IpcReply analyse(std::int64_t initiator, std::int64_t target) {
    return invoke(app, "execute_ai_match_analysis",
                  {{"jwtToken", tenant.admin.token}, {"initiatorId", initiator}, {"targetId", target}});
  }
  // Reads one integer, which tests also use to fetch a row id. A missing value becomes -1, so it
  // cannot pass for a count of zero.
  std::int64_t count(const std::string& sql) {
    auto c = db.connect();
    return c.query_int(sql).value().value_or(-1);
  }
  // Waits until at least n records exist and returns all it found, which may be more than n, or
  // fewer after a timeout. Callers therefore check the size before they index. The rowid settles
  // the order of records with the same created_at.
  std::vector<json> audits(std::size_t n) {
    std::vector<json> out;
    eventually([&] {
      // Each poll reads the table from the start, so rows kept from the previous round would be
      // counted twice.
      out.clear();
      auto c = db.connect();
      auto st = c.prepare("SELECT payload FROM audit_log WHERE event_type = 'ai.invoked' ORDER BY created_at, rowid");
      if (!st) return false;
      while (st->step().value_or(false)) out.push_back(json::parse(st->get_text(0)));
      return out.size() >= n;
    });
    return out;
  }
  // The stored setting takes the place of the address in CLOUD_PROXY_URL, so the call has to come
  // before the command under test. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  void use_proxy(const std::string& base) {
    auto c = db.connect();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('proxy_base_url', ?)", base).has_value());
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app, tenant.admin.matcher_db_id};
  std::int64_t alice = add_member("张小美", "female");
  std::int64_t bob = add_member("李大壮", "male");
};

TEST_F(PairAnalysis, AFencedReplyIsStoredReadBackByPairAndReplacedByASecondAnalysis) {
  cloud.ai_script({kDeepPrompt, "```json\n{\"score\": 87, \"analysis\": \"很合适\", \"pitch_script\": \"您好\"}\n```"});
  auto first = analyse(alice, bob);
  ASSERT_TRUE(first.ok) << first.value;
  // Compares the wire text, so the order of the members counts as well as their values. The
  // model's pitch_script reaches the page as pitchScript, and workOrderId is present as null while
  // the pair has no open order.
  EXPECT_EQ(first.wire, R"({"workOrderId":null,"score":87,"analysis":"很合适","pitchScript":"您好"})");
  auto stored = invoke(app, "get_deep_analysis_for_pair", {{"initiatorId", alice}, {"targetId", bob}});
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.wire, first.wire);
  std::int64_t first_id = count("SELECT id FROM ai_deep_analysis_results");
  auto activity = db.connect().query_text("SELECT metadata FROM activity_logs WHERE action_type = 'AI深度精筛'").value();
  // The activity entry carries the id of the stored result, which ties the log line to the row it
  // reports.
  EXPECT_EQ(activity, json({{"deepAnalysisResultId", first_id}, {"targetId", bob}}).dump());
  EXPECT_EQ(db.connect().query_text("SELECT content FROM interaction_logs WHERE action_type = 'AI深度精筛'").value(),
            "AI 深度分析了候选人「李大壮」与发起方的契合度，评分：87 分");

  // The built-in model answers the second time; the row of the pair is replaced, the logs grow.
  auto second = analyse(alice, bob);
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_deep_analysis_results"), 1);
  // A larger id shows that the old row gave way to a new one and was not updated in place, so an
  // id kept from the first analysis no longer names the pair's result.
  EXPECT_GT(count("SELECT id FROM ai_deep_analysis_results"), first_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM interaction_logs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs WHERE action_type = 'AI深度精筛'"), 2);
  auto again = invoke(app, "get_deep_analysis_for_pair", {{"initiatorId", alice}, {"targetId", bob}});
  // The built-in model's score and text are not written down here, so the stored result is
  // compared with the reply of the same call.
  EXPECT_EQ(again.value["score"], second.value["score"]);
  EXPECT_EQ(again.value["pitchScript"], second.value["pitchScript"]);
  EXPECT_FALSE(second.value["analysis"].get<std::string>().empty());

  // The other direction is another pair.
  EXPECT_EQ(invoke(app, "get_deep_analysis_for_pair", {{"initiatorId", bob}, {"targetId", alice}}).value, nullptr);
  auto targets = invoke(app, "get_analyzed_target_ids", {{"initiatorId", alice}});
  EXPECT_EQ(targets.value, (json::array({{{"targetId", bob}, {"score", second.value["score"]}}})));
  EXPECT_EQ(invoke(app, "get_analyzed_target_ids", {{"initiatorId", bob}}).value, json::array());
  auto by_id = invoke(app, "get_deep_analysis_result", {{"id", count("SELECT id FROM ai_deep_analysis_results")}});
  EXPECT_EQ(by_id.wire, again.wire);
  // An unknown result id is an error, whereas a pair without an analysis is a successful null.
  auto missing = invoke(app, "get_deep_analysis_result", {{"id", 9999}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "深度分析结果 #9999 不存在");

  auto audit = audits(2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["feature"], "execute_ai_match_analysis");
  EXPECT_EQ(audit[0]["status"], "success");
  EXPECT_EQ(audit[0]["candidate_count"], 1);
}

TEST_F(PairAnalysis, ScoresAndTextsFallBackAndBadRepliesStoreNothing) {
  struct Case {
    std::string content;
    std::optional<std::int64_t> score;  // none: the analysis fails
    std::string analysis;
  };
  // Only a JSON integer counts as a score: 85.0 and "85" both fall back to 50, while 150 and -3
  // pass without clamping. An empty array parses, so every field takes its default. Lower-case
  // json fences are stripped even when doubled, but an upper-case JSON fence or words before the
  // object leave text that does not parse.
  std::vector<Case> cases = {
      {R"({"score":85.0,"analysis":"a","pitch_script":"p"})", 50, "a"},
      {R"({"score":"85","analysis":"a","pitch_script":"p"})", 50, "a"},
      {R"({"score":150})", 150, "AI 未返回分析内容"},
      {"```json```json\n{\"score\":-3}\n```", -3, "AI 未返回分析内容"},
      {"[]", 50, "AI 未返回分析内容"},
      {"```JSON\n{\"score\":1}\n```", std::nullopt, ""},
      {"好的 {\"score\":1}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    cloud.ai_script({kDeepPrompt, c.content});
    auto r = analyse(alice, bob);
    if (!c.score) {
      EXPECT_FALSE(r.ok) << c.content;
      EXPECT_TRUE(r.value.get<std::string>().starts_with("AI 返回格式错误: ")) << r.value;
      // The error quotes the model's original text after the parser's message, so a bad reply can
      // be read from the error alone.
      EXPECT_NE(r.value.get<std::string>().find(" | 原文: "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok) << c.content << ": " << r.value;
    EXPECT_EQ(r.value["score"], *c.score) << c.content;
    EXPECT_EQ(r.value["analysis"], c.analysis) << c.content;
    // Reads the stored row each time, which shows that the fallback score is what gets saved, not
    // just what is returned.
    EXPECT_EQ(invoke(app, "get_deep_analysis_for_pair", {{"initiatorId", alice}, {"targetId", bob}}).value["score"],
              *c.score);
  }
  // Seven replies less the two that did not parse leave five entries; a failed analysis adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM interaction_logs"), 5);

  // The last flag sends the text as the whole response body instead of wrapping it as message
  // content, which is how a reply with no choices, or with null content, can be staged.
  cloud.ai_script({kDeepPrompt, R"({"choices":[]})", 200, 1, false, true});
  EXPECT_EQ(analyse(alice, bob).value, "API 返回空结果");
  cloud.ai_script({kDeepPrompt, R"({"choices":[{"message":{"content":null}}]})", 200, 1, false, true});
  EXPECT_TRUE(analyse(alice, bob).value.get<std::string>().starts_with("响应解析失败: "));
  // The message inside this 403 body is shown to the user alone, while the 429 below is reported
  // with its status and raw body.
  cloud.ai_script({kDeepPrompt, R"({"error":"ERR_LIMIT_EXCEEDED","message":"额度用完了"})", 403});
  EXPECT_EQ(analyse(alice, bob).value, "额度用完了");
  cloud.ai_script({kDeepPrompt, "nope", 429});
  EXPECT_EQ(analyse(alice, bob).value, "API 返回错误 429 Too Many Requests: nope");

  auto missing = analyse(alice, 4242);
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("找不到会员(id=4242): ")) << missing.value;
  EXPECT_EQ(count("SELECT COUNT(*) FROM interaction_logs"), 5);
  // Five stored, four refused by the parser or the cloud; the missing member is not audited.
  auto audit = audits(11);
  // Seven calls in the loop and four after it make eleven records, failures included.
  EXPECT_EQ(audit.size(), 11u);
}

// The two profiles of a pair are read side by side, and still read when every worker of the pool
// is busy (the reading thread takes up what no worker has); the initiator's failure is named first.
TEST_F(PairAnalysis, ThePairsProfilesAreReadEvenWhenNoWorkerIsFree) {
  auto pool = *get_pool(*app.shared_pool);
  test::BusyWorkers busy;
  auto both = load_pair_profiles(pool, alice, bob);
  // Both ids are missing and the two reads run side by side, yet the error must name 4242, the
  // initiator, whichever read fails first.
  auto neither = load_pair_profiles(pool, 4242, 4343);
  // Both loads have returned before the workers are let go, so no pool worker can have done the
  // reading.
  busy.release();
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->first.name, "张小美");
  EXPECT_EQ(both->second.name, "李大壮");
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().starts_with("找不到会员(id=4242): ")) << neither.error();
}

TEST_F(PairAnalysis, TheOpenWorkOrderOfThePairIsFoundInEitherDirection) {
  // A terminated order does not count as open, so the analysis below still reports null.
  add_work_order(alice, bob, "已终止");
  cloud.ai_script({kDeepPrompt, R"({"score":70,"analysis":"a","pitch_script":"p"})"});
  EXPECT_EQ(analyse(alice, bob).value["workOrderId"], nullptr);
  std::int64_t reverse = add_work_order(bob, alice, "约见排期中");
  // The analysis was stored before this order existed, so the id is looked up when the result is
  // read and not saved with it. The order runs from bob to alice while the query asks from alice
  // to bob.
  EXPECT_EQ(invoke(app, "get_deep_analysis_for_pair", {{"initiatorId", alice}, {"targetId", bob}}).value["workOrderId"],
            reverse);
  EXPECT_EQ(invoke(app, "get_deep_analysis_result", {{"id", count("SELECT id FROM ai_deep_analysis_results")}})
                .value["workOrderId"],
            reverse);
}

TEST_F(PairAnalysis, BeforeLoginTheQueriesRejectInTheirOwnForms) {
  // A second app without an account database; the fixture's own app already has one.
  TestApp logged_out;
  EXPECT_EQ(invoke(logged_out, "get_deep_analysis_result", {{"id", 1}}).value, "配置错误: 数据库未初始化，请先登录");
  for (const char* command : {"get_deep_analysis_for_pair", "get_analyzed_target_ids"}) {
    // One argument set serves both commands. These two reject with an object whose error field
    // holds a code, while the commands checked before and after the loop reject with a plain
    // string.
    auto r = invoke(logged_out, command, {{"initiatorId", 1}, {"targetId", 2}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["error"], "CONFIG_ERROR") << r.wire;
  }
  EXPECT_EQ(invoke(logged_out, "execute_ai_match_analysis", {{"jwtToken", "t"}, {"initiatorId", 1}, {"targetId", 2}}).value,
            "配置错误: 数据库未初始化，请先登录");
}

TEST_F(PairAnalysis, TheDeepAnalysisAndBatchBodiesAreWrittenByteForByte) {
  CapturingProxy capture(chat_reply(R"({"score":60,"analysis":"a","pitch_script":"p"})"));
  // The base address ends in a slash here and has none in the other body tests; both forms have to
  // reach the proxy.
  use_proxy(capture.base_url() + "/");
  ASSERT_TRUE(analyse(alice, bob).ok);
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  std::string system =
      "你是一位资深的线下金牌红娘。我现在会给你两位客户的详细档案（发起方与候选方）。请你深度分析他们的软性契合度（如性格互补、"
      "消费观、家庭背景、核心择偶诉求匹配度等）。请务必返回严格的 JSON 对象，包含三个字段：score（0-100的整数，代表契合度评分），"
      "analysis（深度分析，指出最匹配的点和可能存在的隐患，200字左右），pitch_script（专供红娘复制发给发起方的微信撮合推荐话术，"
      "语气要热情、专业、有针对性，150字左右）。绝对不要输出任何 Markdown 标记，只输出纯 JSON 字符串。";
  // Counts bytes, and checks the expected text in this test before it is compared with what was
  // sent.
  EXPECT_EQ(system.size(), 658u);
  // Full years today, as the program counts every age (tests/utils/age_test holds the rule).
  std::string age = std::to_string(db.connect().query_int("SELECT age_in_full_years('1992-03-04')").value().value());
  // A member is described by surname and 女士 or 先生, so 张小美 appears as 张女士. The requirement and the
  // introduction are taken out of their JSON columns and written as plain text.
  std::string user = "【发起方】称谓：张女士，性别：女，年龄：" + age +
                     "岁，身高：165cm，学历：本科，年收入：30万，城市：上海，核心择偶诉求：踏实稳重，个人介绍：喜欢旅行\n\n"
                     "【候选方】称谓：李先生，性别：男，年龄：" + age +
                     "岁，身高：178cm，学历：本科，年收入：30万，城市：上海，核心择偶诉求：踏实稳重，个人介绍：喜欢旅行";
  // This body has a fixed member order, role before content and stream before response_format,
  // which dumping a json object would sort away. The expectation is therefore joined by hand, and
  // dump is used only to escape the two texts.
  EXPECT_EQ(bodies[0], "{\"messages\":[{\"role\":\"system\",\"content\":" + json(system).dump() +
                           "},{\"role\":\"user\",\"content\":" + json(user).dump() +
                           "}],\"stream\":false,\"response_format\":{\"type\":\"json_object\"}}");
}

// The built-in model gives one pair one score, whichever analysis asks: the batch score on the
// candidate card, the deep analysis with its report and the deep match on the work order agree.
TEST_F(PairAnalysis, TheBuiltInModelGivesOnePairOneScore) {
  // Batch scoring takes whole member objects, while the other two analyses take ids, so both
  // records are fetched first and passed on as the page would hold them.
  auto initiator = invoke(app, "get_member_by_id", {{"id", alice}, {"matchmakerId", tenant.admin.matcher_db_id}});
  auto candidate = invoke(app, "get_member_by_id", {{"id", bob}, {"matchmakerId", tenant.admin.matcher_db_id}});
  ASSERT_TRUE(initiator.ok && candidate.ok) << initiator.wire << candidate.wire;
  auto batch = invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator.value},
                                               {"candidates", json::array({candidate.value})}});
  ASSERT_TRUE(batch.ok) << batch.wire;
  ASSERT_EQ(batch.value.size(), 1u) << batch.wire;
  auto deep = analyse(alice, bob);
  ASSERT_TRUE(deep.ok) << deep.wire;
  auto match = invoke(app, "ai_deep_match", {{"jwtToken", tenant.admin.token}, {"targetClientId", alice}, {"candidateIds", {bob}}});
  ASSERT_TRUE(match.ok) << match.wire;
  ASSERT_EQ(match.value.size(), 1u) << match.wire;
  // The batch score is the reference; the deep analysis and the deep match must give the same
  // number.
  const std::int64_t score = batch.value[0]["aiScore"];
  EXPECT_EQ(deep.value["score"], score);
  EXPECT_EQ(match.value[0]["score"], score);
  // The report states the score in words as well, so a text written from a different number would
  // fail here even when the score fields agree.
  const std::string said = "契合度为" + std::to_string(score) + "分";
  EXPECT_NE(deep.value["analysis"].get<std::string>().find(said), std::string::npos) << deep.value["analysis"];
  EXPECT_NE(match.value[0]["analysis"].get<std::string>().find(said), std::string::npos) << match.value[0]["analysis"];
}

TEST_F(PairAnalysis, TheDeepMatchBodyIsAFreeBodyInNameOrder) {
  CapturingProxy capture(chat_reply(R"({"score":70,"analysis":"a","match_script":"b"})"));
  use_proxy(capture.base_url());
  auto r = invoke(app, "ai_deep_match", {{"jwtToken", tenant.admin.token}, {"targetClientId", alice}, {"candidateIds", {bob}}});
  ASSERT_TRUE(r.ok) << r.value;
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // nlohmann::json sorts names and dumps without spaces, so a body that survives parse and dump
  // unchanged was already compact and in name order.
  EXPECT_EQ(bodies[0], json::parse(bodies[0]).dump());
  EXPECT_TRUE(bodies[0].starts_with(std::string(R"({"messages":[{"content":"专业婚介红娘。)")) ) << bodies[0];
  EXPECT_TRUE(bodies[0].ends_with(R"(","role":"user"}],"purpose":"AI深度匹配","response_format":{"type":"json_object"},"stream":false})"))
      << bodies[0];
}

// The pair analysis and the batch scoring leave an error line when their "ai.invoked" record cannot
// be written; the result of the call stays as it was.
TEST_F(PairAnalysis, AFailedAiAuditOfTheMatchingAnalysesIsLoggedAsAnError) {
  // The trigger aborts every insert into audit_log, so the audit write fails while all other
  // tables keep working.
  ASSERT_TRUE(db.connect().execute("CREATE TRIGGER audit_refused BEFORE INSERT ON audit_log BEGIN "
                                   "SELECT RAISE(ABORT, 'audit store full'); END"));
  json initiator{{"id", alice}, {"name", "张小美"}, {"gender", "female"}};
  for (int run = 0; run < 2; ++run) {
    // A capture for each run keeps the line left by the analysis from satisfying the check of the
    // batch scoring.
    log::Capture capture;
    auto r = run == 0 ? analyse(alice, bob)
                      : invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator},
                                                         {"candidates", json::array()}});
    ASSERT_TRUE(r.ok) << r.value;
    std::string line;
    // The command may return before the audit write has failed, so the log is polled for the line.
    EXPECT_TRUE(eventually([&] {
      for (const auto& l : capture.lines())
        if (l.find("[audit_log] ai.invoked 写入失败: ") != std::string::npos) line = l;
      return !line.empty();
    })) << "run " << run;
    EXPECT_NE(line.find("[ERROR] [audit_log] ai.invoked 写入失败: "), std::string::npos) << line;
    EXPECT_NE(line.find("audit store full"), std::string::npos) << line;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(PairAnalysis, BatchScoringSendsTensKeepsOnlyScoresOfTheBatchAndAuditsTheRun) {
  json initiator{{"id", alice}, {"name", "张小美"}, {"gender", "female"}, {"hasHouse", true}};
  json candidates = json::array();
  // Twelve candidates, ids 101 to 112, are sent as a batch of ten and a batch of two.
  for (int i = 1; i <= 12; ++i) candidates.push_back({{"id", 100 + i}, {"name", "候选" + std::to_string(i)}, {"gender", "male"}});
  // The array is found between the words around it. 101 is kept, and [102,0] is read as an id and
  // score pair, with 0 a valid score. 999 was not in the batch, and the scores 101 and -1 lie
  // outside 0 to 100, so those three entries are dropped.
  cloud.ai_script({kBatchPrompt, R"(好的：[{"candidateId":101,"score":88},{"candidateId":999,"score":90},)"
                                 R"([102,0],{"candidateId":103,"score":101},{"candidateId":104,"score":-1}] 完毕)"});
  // The second batch holds only 111 and 112. The entry for 101 is foreign to it and must not
  // replace the 88 from the first batch.
  cloud.ai_script({kBatchPrompt, R"([{"candidateId":112,"score":100},{"candidateId":101,"score":5}])"});
  auto r = invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", candidates}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire, R"([{"candidateId":101,"aiScore":88},{"candidateId":102,"aiScore":0},{"candidateId":112,"aiScore":100}])");
  EXPECT_EQ(cloud.ai_log().size(), 2u);
  auto audit = audits(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["feature"], "batch_ai_scoring");
  // Counts the candidates handed in, not the three that ended up with a score.
  EXPECT_EQ(audit[0]["candidate_count"], 12);

  // A fraction fails the run with its batch's message; a reply that starts with the array and goes on fails too.
  cloud.ai_script({kBatchPrompt, R"([{"candidateId":101,"score":85.0}])"});
  auto fraction = invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", candidates}});
  EXPECT_TRUE(fraction.value.get<std::string>().starts_with("JSON 解析失败（第 1 批）: ")) << fraction.value;
  // The first batch succeeds and the second does not, and the whole run then fails: the score
  // already obtained for 101 is not returned, and the message names batch 2.
  cloud.ai_script({kBatchPrompt, R"([{"candidateId":101,"score":85}])"});
  cloud.ai_script({kBatchPrompt, R"([{"candidateId":111,"score":85}] 以上)"});
  auto trailing = invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", candidates}});
  EXPECT_TRUE(trailing.value.get<std::string>().starts_with("JSON 解析失败（第 2 批）: ")) << trailing.value;
  cloud.ai_script({kBatchPrompt, "没有结果"});
  // A reply without any array gets its own message, distinct from the one for an array that does
  // not parse.
  EXPECT_EQ(invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", candidates}}).value,
            "无法从 AI 返回中提取 JSON 数组（第 1 批）: 没有结果");
  cloud.ai_script({kBatchPrompt, "bad", 502});
  EXPECT_EQ(invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", json::array()}}).value,
            json::array());
  EXPECT_EQ(audits(2).back()["candidate_count"], 0);

  // The built-in model reads the briefs and scores every candidate sent.
  auto built_in = invoke(app, "batch_ai_scoring", {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", candidates}});
  ASSERT_TRUE(built_in.ok) << built_in.value;
  EXPECT_EQ(built_in.value.size(), 12u) << built_in.wire;
}

TEST_F(PairAnalysis, TheBatchBodyCarriesTheInitiatorLineAndTheCandidateBriefs) {
  CapturingProxy capture(chat_reply("[]"));
  use_proxy(capture.base_url());
  // matePreferences and extraProfile are JSON texts inside strings, as the columns hold them, so
  // the program has to parse them to reach 稳重 and 顾家.
  json initiator{{"id", alice}, {"name", "张小美"}, {"gender", "female"}, {"birthDate", "1990-05-20"}, {"hasHouse", true},
                 {"matePreferences", R"({"coreRequirements":"稳重"})"}, {"extraProfile", R"({"values":"顾家"})"}};
  json candidate{{"id", 7}, {"name", "李大壮"}, {"gender", "male"}, {"height", 180}, {"hasCar", false}};
  auto r = invoke(app, "batch_ai_scoring",
                  {{"jwtToken", tenant.admin.token}, {"initiator", initiator}, {"candidates", json::array({candidate})}});
  ASSERT_TRUE(r.ok) << r.value;
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto body = json::parse(bodies[0]);
  // The opening {"messages":[{ is 14 characters long, so offset 14 means that content is the first
  // member of the message, ahead of role.
  EXPECT_EQ(bodies[0].find("\"content\":"), 14u);  // {"messages":[{"content": ... : members in byte order
  // messages is the only member of the batch body: no stream, purpose or response_format, unlike
  // the bodies of the other analyses.
  EXPECT_EQ(body.size(), 1u);
  std::string system = body["messages"][0]["content"];
  EXPECT_EQ(system.size(), 401u);
  std::string age = std::to_string(std::stoi(db.connect().query_text("SELECT strftime('%Y','now','localtime')").value().value()) - 1990);
  // Gaps are filled differently on the two sides. In the initiator's line a missing value reads 未知
  // or 无, and the missing hasCar reads 否. In a candidate's brief missing values stay null, except
  // the age, which becomes 未知, and the free texts, which become empty strings.
  EXPECT_EQ(body["messages"][1]["content"],
            "【发起方信息】\n称谓：张女士，性别：女，年龄：" + age +
                "岁，身高：未知cm，学历：未知，年收入：未知万，城市：未知，婚史：未知，有房：是，有车：否，核心择偶要求：稳重，"
                "其他要求：无，个人介绍：无，三观：顾家\n\n【候选人列表（JSON）】\n"
                R"([{"age":"未知","annualIncome":null,"candidateId":7,"coreRequirements":"","currentResidence":null,)"
                R"("education":null,"gender":"男","hasCar":false,"hasHouse":null,"height":180,"maritalStatus":null,)"
                R"("name":"李先生","selfIntro":"","values":""}])");
}

// Records every event the app emits while the object lives. Events can come from threads other
// than the test's, so the list is guarded by a mutex and handed out as a copy.
class Events {
 public:
  explicit Events(TestApp& app) : app_(app) {
    // Registered in the constructor body, when mutex_ and seen_ are already built, because an
    // event may arrive as soon as the listener is in place.
    id_ = app.add_listener([this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back({{"event", event}, {"payload", payload}});
    });
  }
  // The listener holds a pointer to this object, so it has to be removed before the members go
  // away.
  ~Events() { app_.remove_listener(id_); }
  std::vector<json> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  TestApp& app_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<json> seen_;
};

TEST_F(PairAnalysis, TheCommentaryStreamsOneChunkPerDataLineAndOneDoneEvent) {
  Events events(app);
  // Only two of these lines give a chunk. Skipped are the line without a space after the colon,
  // reasoning text, empty content, text that is not JSON, and the comment. A second choice in the
  // same line is ignored, a carriage return or trailing spaces do no harm, and nothing after
  // [DONE] is read.
  std::string lines =
      "data: {\"choices\":[{\"delta\":{\"content\":\"两位\"}}]}\r\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"无空格\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data: not json\n"
      ": comment\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"很配\"}},{\"delta\":{\"content\":\"第二个\"}}]}\n"
      "data: [DONE]  \n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"之后\"}}]}\n";
  cloud.ai_script({kCommentaryPrompt, lines, 200, 1, true, true});
  auto r = invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}});
  ASSERT_TRUE(r.ok) << r.value;
  // The command itself returns null; the text reaches the page only through events.
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(events.seen(), (std::vector<json>{
                               {{"event", "ai-analysis-chunk"}, {"payload", {{"candidateId", bob}, {"text", "两位"}}}},
                               {{"event", "ai-analysis-chunk"}, {"payload", {{"candidateId", bob}, {"text", "很配"}}}},
                               {{"event", "ai-analysis-done"}, {"payload", {{"candidateId", bob}}}},
                           }));
  auto audit = audits(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["feature"], "stream_match_analysis");
  EXPECT_EQ(audit[0]["status"], "success");
}

TEST_F(PairAnalysis, APlainJsonCommentaryGivesOnlyTheDoneEventAndNoAudit) {
  Events events(app);
  // Without the streaming flag the reply is one JSON document with no data lines, so no chunk can
  // be taken from it.
  cloud.ai_script({kCommentaryPrompt, "一段完整的点评"});
  auto r = invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(events.seen(), (std::vector<json>{{{"event", "ai-analysis-done"}, {"payload", {{"candidateId", bob}}}}}));

  // The built-in model streams its commentary piece by piece.
  auto built_in = invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}});
  ASSERT_TRUE(built_in.ok) << built_in.value;
  auto seen = events.seen();
  // The recorder still holds the done event of the first call, so one of these entries is not from
  // the built-in stream.
  EXPECT_GT(seen.size(), 3u);
  EXPECT_EQ(seen.back()["event"], "ai-analysis-done");
  EXPECT_EQ(audits(1).size(), 1u);  // only the stream that ended with [DONE]

  EXPECT_EQ(invoke(app, "stream_match_analysis", {{"jwtToken", "  "}, {"initiatorId", alice}, {"candidateId", bob}}).value,
            "请先登录后再使用 AI 匹配功能");
  auto missing = invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", 777}});
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("找不到会员(id=777): "));
  cloud.ai_script({kCommentaryPrompt, "坏了", 500, 1, false, true});
  EXPECT_EQ(invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}}).value,
            "API 错误 500 Internal Server Error: 坏了");
  // A refused request is recorded as failed, in contrast to the plain JSON reply above, which left
  // no record.
  EXPECT_EQ(audits(2).back()["status"], "failed");
}

TEST_F(PairAnalysis, TheCommentaryReachesThePageOverTheBridgeWhileTheReplyIsStillComing) {
  bridge::BridgeOptions options;
  options.token = "t0ken";
  bridge::HttpBridge server(app, options);
  ASSERT_TRUE(server.start());
  // The stand-in cuts a streamed reply into pieces and pauses between its lines.
  std::string commentary;
  // Eighty characters of three bytes each, long enough to be cut into several pieces, with cuts
  // that could fall inside a character.
  for (int i = 0; i < 40; ++i) commentary += "甲乙";
  cloud.ai_script({kCommentaryPrompt, commentary, 200, 1, true});

  // The mutex guards received and chunk_before_reply, which both threads use; replied is atomic
  // because it is set without the lock.
  std::mutex mutex;
  std::string received;
  std::atomic<bool> replied{false};
  bool chunk_before_reply = false;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    // This request stays open until the callback returns false, which happens once the done event
    // has been received.
    c.Get("/events?token=t0ken", [&](const char* data, size_t len) {
      std::lock_guard lock(mutex);
      if (!replied && std::string_view(data, len).find("event: ai-analysis-chunk") != std::string_view::npos)
        chunk_before_reply = true;
      received.append(data, len);
      return received.find("event: ai-analysis-done") == std::string::npos;
    });
  });
  // The page subscribes before it calls.
  ASSERT_TRUE(eventually([&] {
    // Emitted again on each poll, since an event sent before the reader is connected may not reach
    // it. Once a probe arrives, the subscription is known to be in place.
    app.emit("probe", json::object());
    std::lock_guard lock(mutex);
    return received.find("event: probe") != std::string::npos;
  }));
  httplib::Client page("127.0.0.1", server.port());
  page.set_read_timeout(10, 0);
  auto r = page.Post("/ipc/stream_match_analysis", {{"Authorization", "Bearer t0ken"}},
                     json{{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}}.dump(),
                     "application/json");
  // Set only after the POST has returned, so a chunk noted while it was false arrived while the
  // command was still running.
  replied = true;
  // After the join no other thread touches the received text, so it is read below without the
  // lock.
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(chunk_before_reply);
  std::string joined;
  // Walks the raw event stream: at jumps past each chunk header, and the payload runs to the next
  // newline. JSON escapes line breaks inside strings, so a payload cannot span two lines.
  for (std::size_t at = 0; (at = received.find("event: ai-analysis-chunk\ndata: ", at)) != std::string::npos;) {
    at += std::string_view("event: ai-analysis-chunk\ndata: ").size();
    auto end = received.find('\n', at);
    joined += json::parse(received.substr(at, end - at))["text"].get<std::string>();
  }
  EXPECT_EQ(joined, commentary);
}

TEST_F(PairAnalysis, TheCommentaryBodyIsWrittenByteForByte) {
  // The content type marks the canned reply as an event stream, so it is read line by line up to
  // [DONE].
  CapturingProxy capture("data: {\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\ndata: [DONE]\n\n", "text/event-stream");
  use_proxy(capture.base_url());
  ASSERT_TRUE(invoke(app, "stream_match_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateId", bob}}).ok);
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  std::string system = "资深红娘。根据双方资料撰写约200字匹配精析：核心契合点、潜在磨合点、沟通切入点话术。直接输出正文。";
  EXPECT_EQ(system.size(), 144u);
  // The user text contains ages that change with the date, so it is taken from the captured body,
  // checked in parts, and put back to compare the whole body.
  auto body = json::parse(bodies[0]);
  std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("【发起方】\n称谓：张女士，性别：女，")) << user;
  EXPECT_NE(user.find("个人介绍：喜欢旅行\n\n【候选人】\n称谓：李先生，性别：男，"), std::string::npos) << user;
  // Members in ascending byte order of their names, in the body and in each message.
  EXPECT_EQ(bodies[0], "{\"messages\":[{\"content\":" + json(system).dump() +
                           ",\"role\":\"system\"},{\"content\":" + json(user).dump() +
                           ",\"role\":\"user\"}],\"purpose\":\"AI匹配分析\",\"stream\":false}");
}

TEST(SseLineReader, ACharacterSplitAcrossPiecesArrivesWholeAndBadBytesAreReplaced) {
  SseLineReader reader;
  std::vector<std::string> lines;
  // Returning true asks the reader to go on with the next line.
  auto keep = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  std::string text = "data: 你好\r\nrest";
  reader.feed(text.substr(0, 7), keep);  // "data: " and the first byte of 你
  // Four bytes: the last two of 你 and the first two of 好, so both characters are split across
  // calls. The remaining byte of 好 comes with the third piece.
  reader.feed(text.substr(7, 4), keep);
  reader.feed(text.substr(11), keep);
  // The text "rest" was held back until this newline completed its line. The byte FF cannot occur
  // in UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  reader.feed("\xff\n", keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 你好", "rest\xEF\xBF\xBD"}));
}

TEST_F(PairAnalysis, TheDeepMatchReturnsTheModelsScoreAndCapsItOnTheInitiatorsLiveWorkOrders) {
  std::int64_t carl = add_member("王小明", "male");
  // Three orders join the same two people: one from alice, one from bob, and a later one from
  // alice that is tombstoned below. Only the first may receive a score.
  std::int64_t forward = add_work_order(alice, bob, "约见排期中");
  std::int64_t backward = add_work_order(bob, alice, "约见排期中");
  std::int64_t tombstoned = add_work_order(alice, bob, "撮合跟进中");
  ASSERT_TRUE(db.connect().execute("UPDATE match_work_orders SET tombstoned_at = '2026-01-02 00:00:00' WHERE id = ?", tombstoned).has_value());
  // The queued replies are used in order of the candidates: bob gets 150, carl gets 85.0, and the
  // second mention of bob is left to the built-in model.
  cloud.ai_script({kDeepMatchPrompt, R"({"score":150,"analysis":"很配","match_script":"约吗"})"});
  cloud.ai_script({kDeepMatchPrompt, R"({"score":85.0,"analysis":"a","match_script":"b"})"});
  auto r = invoke(app, "ai_deep_match",
                  {{"jwtToken", tenant.admin.token}, {"targetClientId", alice}, {"candidateIds", {bob, carl, 5555, bob}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 2u) << r.wire;  // carl's score of 85.0 drops him; 5555 has no row
  EXPECT_EQ(r.value[0]["candidateId"], bob);
  EXPECT_EQ(r.value[0]["candidateName"], "李大壮");
  // The page receives the model's number as it came; the cap applies only to the value stored on
  // the order.
  EXPECT_EQ(r.value[0]["score"], 150);
  EXPECT_EQ(r.value[0]["matchScript"], "约吗");
  EXPECT_TRUE(r.value[0]["generatedAt"].get<std::string>().find("+00:00") != std::string::npos);
  EXPECT_EQ(r.value[1]["candidateId"], bob);  // the built-in model's judgement of the second bob
  auto c = db.connect();
  auto score_of = [&](std::int64_t id) {
    auto st = c.prepare("SELECT ai_match_score, updated_at FROM match_work_orders WHERE id = ?");
    st->bind_all(id);
    EXPECT_TRUE(st->step().value_or(false));
    return std::pair{st->get_double(0), st->get_text(1)};
  };
  auto [forward_score, forward_updated] = score_of(forward);
  // Only an upper bound is checked, because the second judgement of bob may have overwritten the
  // capped 150 with a score of its own. The next test has one judgement and checks for exactly
  // 100.
  EXPECT_LE(forward_score, 100.0);
  EXPECT_EQ(forward_updated.size(), 19u) << forward_updated;  // "YYYY-MM-DD HH:MM:SS", local time
  EXPECT_EQ(forward_updated[10], ' ');
  // The reverse order belongs to bob as initiator, so neither its score nor its updated_at may
  // change.
  EXPECT_EQ(score_of(backward).first, 0.0);
  EXPECT_EQ(score_of(backward).second, "2026-01-01 08:00:00");
  EXPECT_EQ(score_of(tombstoned).first, 0.0);
  auto audit = audits(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["feature"], "ai_deep_match");
  // Counts the ids requested, including the unknown 5555 and the repeated bob, although only two
  // results came back.
  EXPECT_EQ(audit[0]["candidate_count"], 4);
}

TEST_F(PairAnalysis, ADeepMatchScoreOf150IsStoredAs100) {
  std::int64_t forward = add_work_order(alice, bob, "约见排期中");
  cloud.ai_script({kDeepMatchPrompt, R"({"score":150,"analysis":"很配","match_script":"约吗"})"});
  auto r = invoke(app, "ai_deep_match", {{"jwtToken", tenant.admin.token}, {"targetClientId", alice}, {"candidateIds", {bob}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value[0]["score"], 150);
  auto c = db.connect();
  auto st = c.prepare("SELECT ai_match_score FROM match_work_orders WHERE id = ?");
  st->bind_all(forward);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->get_double(0), 100.0);
  // A blank token is refused before anything else is looked at, even with an existing initiator
  // and no candidates.
  EXPECT_EQ(invoke(app, "ai_deep_match", {{"jwtToken", ""}, {"targetClientId", alice}, {"candidateIds", json::array()}}).value,
            "请先登录后再使用 AI 匹配功能");
  // The initiator is looked up even when the candidate list is empty, so an unknown id is an error
  // and not an empty result.
  EXPECT_EQ(invoke(app, "ai_deep_match", {{"jwtToken", "t"}, {"targetClientId", 8888}, {"candidateIds", json::array()}}).value,
            "发起人不存在 (id=8888)");
}

// The events of one task, once its "task-done" or "task-error" has come.
std::vector<json> task_events(Events& events, const std::string& task_id) {
  std::vector<json> out;
  eventually(
      [&] {
        out.clear();
        for (const auto& e : events.seen())
          if (e["payload"].is_object() && e["payload"].value("taskId", "") == task_id) out.push_back(e);
        return !out.empty() && (out.back()["event"] == "task-done" || out.back()["event"] == "task-error");
      },
      std::chrono::seconds(20));
  return out;
}

TEST_F(PairAnalysis, BackgroundScoringKeepsTheBatchsValidScoresAndSavesTheHistory) {
  auto c = db.connect();
  // The ids are fixed by hand so that the scripted reply can name them.
  for (int id : {12, 7})
    ASSERT_TRUE(c.execute("INSERT INTO members (id, name, gender, status) VALUES (?, ?, 'male', '服务中')", id,
                          "候选" + std::to_string(id))
                    .has_value());
  Events events(app);
  // 12 is kept, 99 was not asked about, and 7 is dropped because 101 is above the highest score.
  cloud.ai_script({kBatchPrompt, R"([{"candidateId":12,"score":88},{"candidateId":99,"score":90},{"candidateId":7,"score":101}])"});
  auto r = invoke(app, "spawn_background_ai_match",
                  {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateIds", {12, 7}}, {"matchmakerId", 5}});
  ASSERT_TRUE(r.ok) << r.value;
  std::string id = r.value;
  EXPECT_EQ(id.size(), 36u);
  auto seen = task_events(events, id);
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  // Progress counts candidates processed, so it reaches 2 of 2 although only one score was kept.
  EXPECT_EQ(seen[0]["payload"], (json{{"taskId", id}, {"progress", 2}, {"total", 2}}));
  std::int64_t history = count("SELECT id FROM ai_match_history");
  EXPECT_EQ(seen[1], (json{{"event", "task-done"}, {"payload", {{"taskId", id}, {"historyId", history}}}}));
  EXPECT_EQ(c.query_text("SELECT top_candidates FROM ai_match_history").value(), R"([{"id":12,"score":88}])");
  // The history belongs to the matchmakerId passed in the call, 5 here, and not to the logged-in
  // account.
  EXPECT_EQ(count("SELECT matchmaker_id FROM ai_match_history"), 5);
  EXPECT_EQ(audits(1).at(0)["feature"], "batch_score_background");

  auto refused = invoke(app, "spawn_background_ai_match",
                        {{"jwtToken", " "}, {"initiatorId", alice}, {"candidateIds", {12}}, {"matchmakerId", 5}});
  // A blank token is refused at the call itself, so no task id is handed out and there are no
  // events to wait for.
  EXPECT_EQ(refused.value["error"], "UNKNOWN_ERROR");
}

TEST_F(PairAnalysis, ATwentyFiveCandidateBackgroundMatchReportsEachBatchAndAFailureStoresNothing) {
  Events events(app);
  json ids = json::array();
  for (int i = 0; i < 25; ++i) ids.push_back(add_member("候选" + std::to_string(i), "male"));
  auto r = invoke(app, "spawn_background_ai_match",
                  {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateIds", ids}, {"matchmakerId", 1}});
  ASSERT_TRUE(r.ok) << r.value;
  auto seen = task_events(events, r.value);
  // Twenty-five candidates make batches of 10, 10 and 5: three progress events and the final one.
  ASSERT_EQ(seen.size(), 4u) << json(seen).dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["event"], "task-progress");
    // The last batch is short, so progress runs 10, 20, 25 and never passes the total.
    EXPECT_EQ(seen[i]["payload"]["progress"], std::min(25, 10 * (i + 1)));
    EXPECT_EQ(seen[i]["payload"]["total"], 25);
  }
  EXPECT_EQ(seen[3]["event"], "task-done");
  auto top = json::parse(db.connect().query_text("SELECT top_candidates FROM ai_match_history").value().value());
  // All 25 are scored, but the history keeps no more than ten of them.
  EXPECT_EQ(top.size(), 10u);

  // An empty array is a valid answer with no scores, so the first batch still reports progress and
  // the failure falls on the second.
  cloud.ai_script({kBatchPrompt, R"([])"});
  cloud.ai_script({kBatchPrompt, "nope", 404});
  auto failing = invoke(app, "spawn_background_ai_match",
                        {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"candidateIds", ids}, {"matchmakerId", 1}});
  auto failed = task_events(events, failing.value);
  ASSERT_EQ(failed.size(), 2u) << json(failed).dump();
  EXPECT_EQ(failed[1]["payload"]["error"], "HTTP 错误: API 返回错误 404 Not Found (第2批): nope");
  // The one row is from the successful run above; the failed run saved nothing, not even for the
  // batch that went through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_match_history"), 1);
}

TEST_F(PairAnalysis, TheBackgroundDeepAnalysisSendsTheResultAsText) {
  Events events(app);
  cloud.ai_script({kDeepPrompt, R"({"score":77,"analysis":"好","pitch_script":"话"})"});
  auto r = invoke(app, "spawn_background_deep_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"targetId", bob}});
  ASSERT_TRUE(r.ok) << r.value;
  auto seen = task_events(events, r.value);
  ASSERT_GE(seen.size(), 2u);
  // Counted from the end because the ticker may add progress events of its own before this one.
  // The step to 100 comes directly before task-done.
  EXPECT_EQ(seen[seen.size() - 2]["payload"], (json{{"taskId", r.value}, {"progress", 100}, {"total", 100}}));
  // aiResult is a string holding the same JSON text the direct command returns, so the page has to
  // parse it once more. No match history is written for this analysis, and historyId is 0.
  EXPECT_EQ(seen.back()["payload"], (json{{"taskId", r.value}, {"historyId", 0},
                                          {"aiResult", R"({"workOrderId":null,"score":77,"analysis":"好","pitchScript":"话"})"}}));

  auto missing = invoke(app, "spawn_background_deep_analysis", {{"jwtToken", tenant.admin.token}, {"initiatorId", alice}, {"targetId", 4040}});
  auto failed = task_events(events, missing.value);
  // The member is looked up inside the task, so the call still returns a task id and the failure
  // comes as a task-error event.
  EXPECT_TRUE(failed.back()["payload"]["error"].get<std::string>().starts_with("找不到会员(id=4040): "));
}

// The spawner starts the ticker itself: with the task held back, the page still sees progress.
TEST_F(PairAnalysis, TheDeepAnalysisTickerRunsBeforeItsTaskStarts) {
  Events events(app);
  std::function<void()> held;
  // The last argument decides how the task body is started. This one only stores it, so any
  // progress seen before the body runs must come from the ticker.
  auto id = ai_task::spawn_background_deep_analysis(app, *app.shared_pool, tenant.admin.token, alice, bob,
                                                    ai_task::kDeepAnalysisLimit,
                                                    [&held](std::function<void()> body) { held = std::move(body); });
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  ASSERT_TRUE(held);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events.seen())
      if (e["event"] == "task-progress" && e["payload"]["taskId"] == *id && e["payload"]["progress"] == 14) return true;
    return false;
  }));
  std::thread task(held);
  task.join();
  auto seen = task_events(events, *id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["event"], "task-done") << seen.back();
}

TEST_F(PairAnalysis, ADeepAnalysisThatOutlivesItsLimitWritesNothing) {
  Events events(app);
  // The reply is delayed by 2500 ms against a limit of 800 ms, so the timeout is reported well
  // before the model answers.
  cloud.ai_script({kDeepPrompt, R"({"score":77,"analysis":"好","pitch_script":"话"})", 200, 1, false, false, 2500});
  auto id = ai_task::spawn_background_deep_analysis(app, *app.shared_pool, tenant.admin.token, alice, bob,
                                                    std::chrono::milliseconds(800));
  ASSERT_TRUE(id.has_value());
  auto seen = task_events(events, *id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (json{{"event", "task-error"}, {"payload", {{"taskId", *id}, {"error", "深度分析超时（5分钟）"}}}}));
  // The model's late answer arrives and is dropped: no row, no entry, no further event.
  ASSERT_TRUE(eventually([&] { return cloud.ai_log().size() == 1 && cloud.ai_log()[0]["status"] == 200; }));
  // The analysis's own task ends once it has that answer in hand, and what it would write (with
  // any job it posts) is written by then.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(30))) << runtime::account_tasks().running();
  // The tables are read only after the late answer was served and the task ended; checked earlier,
  // they would be empty whether or not the answer is dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_deep_analysis_results"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM interaction_logs"), 0);
  // The same number of events as before shows that the late answer added neither progress nor a
  // second final event.
  EXPECT_EQ(task_events(events, *id).size(), seen.size());
}

}  // namespace
}  // namespace corvalen::test
