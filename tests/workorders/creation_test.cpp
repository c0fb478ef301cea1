// Opening work orders through the dispatcher: a batch from screened candidates, one pair with its
// open-pair check, and the work order of an AI deep analysis with its first progress record.
#include <regex>

#include "work_orders_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Runs the commands that open work orders through call() and then reads the tables back with SQL,
// so a reply and the rows behind it are checked together. SetUp logs the admin in first, since the
// members a, b and c are created under that admin's matchmaker id, me. The batch command inserts
// without looking for existing work orders, while the other two first look for an open one of the
// same pair and return its id. The create and from_analysis helpers build the arguments, and
// work_orders() flattens each row to one line of text, so one comparison covers several columns.
class Creation : public test::WorkOrders {
 protected:
  void SetUp() override {
    WorkOrders::SetUp();
    login_admin();
    me = admin().matcher_db_id;
    a = member(me, "林晓雨");
    b = member(me, "陈志远");
    c = member(me, "周雅");
  }
  // "initiator>target|owner|score|status|batch" of every work order, oldest first.
  std::vector<std::string> work_orders() {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    // The last field is two flags: each comparison yields 1 or 0, so "11" means that both stored
    // client uids equal those of the member rows. The comparisons need their parentheses because
    // || binds tighter than =. A NULL owner, status or batch would turn the whole line into NULL.
    auto st = (*conn)->prepare(
        "SELECT initiator_member_id || '>' || target_member_id || '|' || owner_matchmaker_id || '|' || "
        "coalesce(printf('%.1f', ai_match_score), 'NULL') || '|' || status || '|' || batch_id || '|' || "
        "(initiator_client_uid = (SELECT client_uid FROM members WHERE id = initiator_member_id)) || "
        "(target_client_uid = (SELECT client_uid FROM members WHERE id = target_member_id)) "
        "FROM match_work_orders ORDER BY id");
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }
  test::IpcReply create(std::int64_t initiator, std::int64_t target, json score = nullptr) {
    json args = {{"initiatorId", initiator}, {"targetId", target}};
    // Without a score the key is left out instead of being sent as null. The parameter is json and
    // not a number type so that a test can also pass a score of the wrong kind, such as 80.5.
    if (!score.is_null()) args["score"] = score;
    return call("create_work_order", args);
  }
  test::IpcReply from_analysis(std::int64_t initiator, std::int64_t target, std::int64_t score = 85,
                               std::string analysis = "两人三观契合", std::string script = "可以从旅行聊起") {
    return call("create_work_order_from_analysis", {{"initiatorId", initiator},
                                                   {"targetId", target},
                                                   {"score", score},
                                                   {"analysis", analysis},
                                                   {"pitchScript", script}});
  }

  std::int64_t me = 0, a = 0, b = 0, c = 0;
};

TEST_F(Creation, GenerateMakesOneWorkOrderPerCandidateInOneBatch) {
  // Candidates come in two forms, an object and an [id, score] pair, and both are accepted in one
  // list. Member b is listed twice on purpose, and the unknown key "note" has to be ignored.
  auto r = call("generate_match_work_orders",
                {{"initiatorId", a}, {"candidates", json::array({{{"memberId", b}, {"aiScore", 88.5}}, json::array({c, 70}),
                                                                  {{"memberId", b}, {"aiScore", 60}, {"note", "x"}}})}});
  ASSERT_TRUE(r.ok) << r.wire;
  const std::string batch = r.value.get<std::string>();
  // The pattern accepts only a version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(batch, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(work_orders(), (std::vector<std::string>{fmt::format("{}>{}|{}|88.5|待双方确认|{}|11", a, b, me, batch),
                                                     fmt::format("{}>{}|{}|70.0|待双方确认|{}|11", a, c, me, batch),
                                                     fmt::format("{}>{}|{}|60.0|待双方确认|{}|11", a, b, me, batch)}));
  // The batch id is shared by the three rows, but each row needs a uid of its own.
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT work_order_uid) FROM match_work_orders"), 3);
  // The 3 in the text counts the candidates as given, not distinct members: b, c and b again make
  // 3.
  EXPECT_EQ(text("SELECT member_id || '|' || coalesce(matchmaker_id, 'NULL') || '|' || action_type || '|' || content "
                 "FROM interaction_logs"),
            fmt::format("{}|NULL|AI批量初筛|系统已通过 AI 深度精筛，为客户匹配出 3 位高优候选人，初始状态：待双方确认", a));
  EXPECT_EQ(activity("member", a), std::vector<std::string>{
                                       "AI批量初筛: 系统已通过 AI 深度精筛，为客户匹配出 3 位高优候选人，初始状态：待双方确认 {}"});
  // There is one entry for each time a member is listed, so b gets two and c gets one.
  EXPECT_EQ(activity("member", b), std::vector<std::string>(2, "AI批量初筛: 被 AI 精筛匹配，进入候选列表（共3人） {}"));
  EXPECT_EQ(activity("member", c), std::vector<std::string>{"AI批量初筛: 被 AI 精筛匹配，进入候选列表（共3人） {}"});

  // No look for existing work orders: the same call again is a second batch.
  auto again = call("generate_match_work_orders", {{"initiatorId", a}, {"candidates", json::array({json::array({b, 1})})}});
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.value, r.value);
  EXPECT_EQ(count("match_work_orders"), 4);
}

TEST_F(Creation, GenerateIsAllOrNothing) {
  // The count is taken first because the setup may already have written activities; only the
  // difference matters.
  const auto before = count("activity_logs");
  // The valid candidate stands before the unknown member 99999, so a row for b left behind would
  // show that the batch was not rolled back as a whole.
  auto r = call("generate_match_work_orders",
                {{"initiatorId", a}, {"candidates", json::array({json::array({b, 90}), json::array({99999, 80})})}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "FOREIGN KEY constraint failed") << r.wire;
  EXPECT_EQ(count("match_work_orders"), 0);
  EXPECT_EQ(count("interaction_logs"), 0);
  EXPECT_EQ(count("activity_logs"), before);

  // A malformed candidate is refused before anything runs.
  auto bad = call("generate_match_work_orders", {{"initiatorId", a}, {"candidates", json::array({{{"memberId", 1.5}, {"aiScore", 1}}})}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `candidates`")) << bad.wire;

  // An empty list still records the screening, with 0 candidates.
  auto empty = call("generate_match_work_orders", {{"initiatorId", a}, {"candidates", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.wire;
  EXPECT_EQ(count("match_work_orders"), 0);
  // The query has no filter, which works because the failed calls above left interaction_logs
  // empty.
  EXPECT_EQ(text("SELECT content FROM interaction_logs"),
            "系统已通过 AI 深度精筛，为客户匹配出 0 位高优候选人，初始状态：待双方确认");
  EXPECT_EQ(activity("member", a).size(), 1u);
}

TEST_F(Creation, CreateReturnsTheOpenWorkOrderOfThePairAndWritesNothing) {
  auto first = create(a, b, 80);
  ASSERT_TRUE(first.ok) << first.wire;
  const auto id = first.value.get<std::int64_t>();
  const auto uid = text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", id).value();
  // The doubled braces are fmt escapes, so the text becomes {"workOrderUid":"..."} with the uid
  // filled in.
  const std::string metadata = fmt::format("{{\"workOrderUid\":\"{}\"}}", uid);
  EXPECT_EQ(activity("member", a), std::vector<std::string>{"创建工单: 创建工单 " + metadata});
  EXPECT_EQ(activity("member", b), std::vector<std::string>{"创建工单: 被加入工单 " + metadata});
  // The line is cut before the status because the batch id behind it is generated and cannot be
  // written down here.
  EXPECT_EQ(work_orders().at(0).substr(0, work_orders().at(0).find("|待双方确认")),
            fmt::format("{}>{}|{}|80.0", a, b, me));
  EXPECT_NE(text("SELECT batch_id FROM match_work_orders WHERE id = ?", id), uid);

  const auto activities = count("activity_logs");
  auto second = create(a, b);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value, id);
  EXPECT_EQ(count("match_work_orders"), 1);
  EXPECT_EQ(count("activity_logs"), activities);

  // Only this direction counts, and only a work order that is open and still on this device.
  auto reversed = create(b, a);
  ASSERT_TRUE(reversed.ok);
  EXPECT_NE(reversed.value, id);
  EXPECT_EQ(text("SELECT coalesce(ai_match_score, 'NULL') FROM match_work_orders WHERE id = ?",
                 reversed.value.get<std::int64_t>()),
            "NULL");

  // The field counts tells whether the planted work order must be found and returned instead of a
  // new one being opened.
  struct Case {
    const char* status;
    const char* tombstoned_at;
    bool counts;
  };
  // A success (成功脱单) still blocks a second work order, a terminated one does not, and a tombstone
  // rules a work order out even when its status alone is an ongoing one.
  for (const Case& k : {Case{"成功脱单", nullptr, true}, Case{"已终止", nullptr, false},
                        Case{"约见排期中", "2025-01-01 00:00:00", false}}) {
    // Clearing the table makes the count below exact: 1 row when the planted work order is
    // returned, 2 when a new one joins it.
    exec("DELETE FROM match_work_orders");
    const auto existing = work_order({uid_of(a), uid_of(c), me, k.status, "2025-01-01 00:00:00",
                                      k.tombstoned_at ? std::optional<std::string>(k.tombstoned_at) : std::nullopt});
    auto r = create(a, c);
    ASSERT_TRUE(r.ok) << r.wire;
    EXPECT_EQ(r.value == existing, k.counts) << k.status;
    EXPECT_EQ(count("match_work_orders"), k.counts ? 1 : 2) << k.status;
  }

  // Argument and foreign-key failures.
  EXPECT_TRUE(create(a, b, 80.5).value.get<std::string>().starts_with("invalid args `score`"));
  EXPECT_EQ(create(a, 99999).value, "FOREIGN KEY constraint failed");
}

TEST_F(Creation, AnalysisBecomesTheFirstProgressRecordOfANewWorkOrder) {
  auto r = from_analysis(a, b, 85, "两人三观契合", "");
  ASSERT_TRUE(r.ok) << r.wire;
  const auto id = r.value.get<std::int64_t>();
  EXPECT_EQ(text("SELECT ai_match_score || '|' || status || '|' || owner_matchmaker_id FROM match_work_orders "
                 "WHERE id = ?",
                 id),
            fmt::format("85.0|待双方确认|{}", me));
  const auto uid = text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", id).value();
  // The analysis lands in extracted_progress, while the raw text and the advice stay NULL. The
  // empty script is stored as NULL too. The tail reads delta 0, AI flag 1, number 1 on the
  // timeline, matching work order uid 1, and 36 as the length of a hyphenated UUID.
  EXPECT_EQ(text("SELECT coalesce(raw_input_text, 'NULL') || '|' || extracted_progress || '|' || "
                 "coalesce(ai_advice, 'NULL') || '|' || coalesce(ai_script, 'NULL') || '|' || score_delta || '|' || "
                 "is_ai_generated || '|' || seq || '|' || (work_order_uid = ?) || '|' || length(progress_uid) "
                 "FROM match_progress_records WHERE match_work_order_id = ?",
                 uid, id),
            "NULL|两人三观契合|NULL|NULL|0|1|1|1|36");
  const std::string metadata = fmt::format("{{\"workOrderUid\":\"{}\"}}", uid);
  EXPECT_EQ(activity("work_order", id), std::vector<std::string>{"AI深度精筛: AI 深度分析完成，匹配度 85 分 " + metadata});
  EXPECT_EQ(activity("member", a), std::vector<std::string>{"AI深度精筛: 基于 AI 精析创建工单 " + metadata});
  EXPECT_EQ(activity("member", b), std::vector<std::string>{"AI深度精筛: 被 AI 精析加入工单 " + metadata});

  // The pair already has its open work order: nothing more is written.
  const auto activities = count("activity_logs");
  auto again = from_analysis(a, b, 90);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, id);
  EXPECT_EQ(count("match_progress_records"), 1);
  EXPECT_EQ(count("activity_logs"), activities);

  // An empty analysis stays an empty text; a script is kept.
  auto other = from_analysis(a, c, 60, "", "可以从旅行聊起");
  ASSERT_TRUE(other.ok);
  // quote() prints an empty text as '' and a missing one as NULL, so the two cannot be confused.
  EXPECT_EQ(text("SELECT quote(extracted_progress) || '|' || ai_script FROM match_progress_records "
                 "WHERE match_work_order_id = ?",
                 other.value.get<std::int64_t>()),
            "''|可以从旅行聊起");

  // A member without a row fails the insert and leaves nothing behind.
  const auto orders = count("match_work_orders");
  EXPECT_EQ(from_analysis(a, 99999).value, "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("match_work_orders"), orders);
  // The two records belong to the pairs a, b and a, c; the failed call added none.
  EXPECT_EQ(count("match_progress_records"), 2);
}

TEST_F(Creation, CommandsFailWithTextsBeforeLogin) {
  // SetUp has already logged in, so the user database is closed again to get the state before a
  // login.
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));
  for (auto r : {create(a, b), from_analysis(a, b),
                 call("generate_match_work_orders", {{"initiatorId", a}, {"candidates", json::array()}})}) {
    EXPECT_EQ(r.value, "配置错误: 数据库未初始化，请先登录") << r.wire;
  }
}

}  // namespace
}  // namespace corvalen
