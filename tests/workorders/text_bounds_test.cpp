// The bounds of the texts a work order takes: its notes and termination reason, follow-ups and the
// text of a progress analysis, the analysis a work order is opened from, and what the model answers
// before it is stored. A text past its bound is refused with the
// field's name and limit and nothing is written; one at its bound is stored; an edit leaves a text
// stored past its bound as it is and changes the other fields.
#include <functional>

#include "progress_fixture.hpp"
#include "support/wide_text.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::wide_text;

class WorkOrderBounds : public test::ProgressWork {
 protected:
  // A work order between two new clients of this account, still open.
  std::int64_t fresh_order() { return work_order_between(member(me, "周雅", "1992-01-01", "female"), member(me, "吴昊"), me); }
};

json refusal(const std::string& message) { return {{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + message}}; }

TEST_F(WorkOrderBounds, ATextPastItsBoundIsRefusedWithItsNameAndNothingIsWritten) {
  struct Case {
    std::string command;
    std::function<json(const std::string&)> args;
    std::size_t bound;
    json refused;         // the rejection as the page receives it
    std::string written;  // counts what the command writes
  };
  const std::string records = "SELECT COUNT(*) FROM match_progress_records";
  const std::vector<Case> cases = {
      {"add_work_order_followup", [&](auto& t) { return json{{"orderId", order}, {"content", t}, {"imagePaths", json::array()}}; },
       5000, refusal("文字描述过长（最多 5000 个字符）"), records},
      {"analyze_match_progress",
       [&](auto& t) { return json{{"jwtToken", admin().token}, {"workOrderId", order}, {"inputText", t}, {"imagePaths", json::array()}}; },
       5000, refusal("文字描述过长（最多 5000 个字符）"), records},
      {"update_work_order_status",
       [&](auto& t) { return json{{"orderId", fresh_order()}, {"newStatus", "已终止"}, {"terminationReason", t}}; }, 200,
       refusal("终止原因过长（最多 200 个字符）"), "SELECT COUNT(*) FROM match_work_orders WHERE status = '已终止'"},
      {"update_work_order",
       [&](auto& t) { return json{{"params", {{"orderId", fresh_order()}, {"newStatus", "已终止"}, {"terminationReason", t}}}}; },
       200, refusal("终止原因过长（最多 200 个字符）"), "SELECT COUNT(*) FROM match_work_orders WHERE status = '已终止'"},
      {"update_work_order", [&](auto& t) { return json{{"params", {{"orderId", order}, {"notes", t}}}}; }, 2000,
       refusal("备注过长（最多 2000 个字符）"), "SELECT COUNT(*) FROM match_work_orders WHERE notes IS NOT NULL"},
      // These commands answer with plain texts.
      {"create_work_order_from_analysis",
       [&](auto& t) {
         return json{{"initiatorId", member(me, "郑洁")}, {"targetId", member(me, "王强")}, {"score", 80}, {"analysis", t},
                     {"pitchScript", "您好"}};
       },
       10000, "AI 深度分析报告过长（最多 10000 个字符）", records},
      {"create_work_order_from_analysis",
       [&](auto& t) {
         return json{{"initiatorId", member(me, "郑洁")}, {"targetId", member(me, "王强")}, {"score", 80}, {"analysis", "合适"},
                     {"pitchScript", t}};
       },
       10000, "红娘撮合话术过长（最多 10000 个字符）", records},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.refused.dump());
    const auto before = integer(c.written);
    const auto asked = cloud.ai_log().size();
    auto refused = call(c.command, c.args(wide_text(c.bound + 1)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refused);
    EXPECT_EQ(integer(c.written), before);
    EXPECT_EQ(cloud.ai_log().size(), asked) << "the model was not asked";

    auto stored = call(c.command, c.args(wide_text(c.bound)));
    EXPECT_TRUE(stored.ok) << stored.wire;
    EXPECT_GT(integer(c.written), before);
  }
}

// The model's texts are bounded before they are stored: a runaway reply is refused by its field.
TEST_F(WorkOrderBounds, AModelsTextPastItsBoundIsRefusedAndNothingIsStored) {
  const std::string long_text = wide_text(10001);
  struct Case {
    std::string prompt;  // a piece of the system prompt the reply answers
    json reply;
    std::function<test::IpcReply()> run;
    json refused;
    std::string written;
  };
  auto progress = [&] { return analyze(order, "周六见面了"); };
  auto deep = [&] {
    return call("execute_ai_match_analysis", {{"jwtToken", admin().token}, {"initiatorId", member(me, "郑洁", "1991-01-01", "female")},
                                              {"targetId", member(me, "王强")}});
  };
  const std::string records = "SELECT COUNT(*) FROM match_progress_records";
  const std::string analyses = "SELECT COUNT(*) FROM ai_deep_analysis_results";
  const std::vector<Case> cases = {
      {"你是一位顶级的资深情感导师", {{"extracted_progress", long_text}, {"new_score", 80}}, progress,
       refusal("AI 解读过长（最多 10000 个字符）"), records},
      {"你是一位顶级的资深情感导师", {{"ai_advice", long_text}, {"new_score", 80}}, progress,
       refusal("感情诊断过长（最多 10000 个字符）"), records},
      {"你是一位顶级的资深情感导师", {{"ai_script", long_text}, {"new_score", 80}}, progress,
       refusal("推进话术过长（最多 10000 个字符）"), records},
      {"你是一位资深的线下金牌红娘", {{"score", 80}, {"analysis", long_text}, {"pitch_script", "您好"}}, deep,
       "AI 深度分析报告过长（最多 10000 个字符）", analyses},
      {"你是一位资深的线下金牌红娘", {{"score", 80}, {"analysis", "合适"}, {"pitch_script", long_text}}, deep,
       "红娘撮合话术过长（最多 10000 个字符）", analyses},
  };
  const std::string score = stamp(order);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.dump());
    cloud.ai_script({.match = c.prompt, .reply = c.reply.dump()});
    const auto before = integer(c.written);
    auto r = c.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.refused);
    EXPECT_EQ(integer(c.written), before);
  }
  EXPECT_EQ(stamp(order), score);
  EXPECT_EQ(count("interaction_logs"), 0);
  EXPECT_EQ(count("attachments"), 0);
}

// A work order whose notes and reason were stored past their bounds (before the bounds, or by a
// peer) reads back whole, and an edit that sends them back unchanged saves its other fields.
TEST_F(WorkOrderBounds, TextsStoredPastTheirBoundsReadAndDoNotKeepOtherFieldsFromAnEdit) {
  const std::string notes = wide_text(3000);
  const std::string reason = wide_text(300);
  exec("UPDATE match_work_orders SET notes = ?, termination_reason = ? WHERE id = ?", notes, reason, order);
  auto detail = call("get_match_work_order_detail", {{"workOrderId", order}});
  ASSERT_TRUE(detail.ok) << detail.wire;
  EXPECT_NE(detail.wire.find(notes), std::string::npos);

  matchmaker_row(5, "李红娘", me);
  auto edited = call("update_work_order", {{"params", {{"orderId", order}, {"ownerMatchmakerId", 5}, {"notes", notes},
                                                       {"terminationReason", reason}}}});
  ASSERT_TRUE(edited.ok) << edited.wire;
  EXPECT_EQ(integer("SELECT owner_matchmaker_id FROM match_work_orders WHERE id = ?", order), 5);
  EXPECT_EQ(text("SELECT notes FROM match_work_orders WHERE id = ?", order), notes);

  // Without them the stored texts are kept; a new text past the bound is refused as ever.
  ASSERT_TRUE(call("update_work_order", {{"params", {{"orderId", order}, {"newStatus", "约见排期中"}}}}).ok);
  EXPECT_EQ(text("SELECT status || '|' || termination_reason FROM match_work_orders WHERE id = ?", order),
            "约见排期中|" + reason);
  auto refused = call("update_work_order", {{"params", {{"orderId", order}, {"notes", notes + "张"}}}});
  EXPECT_EQ(refused.value, refusal("备注过长（最多 2000 个字符）"));
  EXPECT_EQ(text("SELECT notes FROM match_work_orders WHERE id = ?", order), notes);
}

}  // namespace
}  // namespace corvalen
