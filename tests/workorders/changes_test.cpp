// Changing work orders through the dispatcher: the transition table, termination reasons and their
// codes, the stale-status refusal, edits of owner and notes, and the audit records.
#include <set>

#include "commands/match_progress/update.hpp"
#include "work_orders_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Checks which status changes a work order accepts and what each change leaves in its row and in
// the audit records. The table is tested first by calling the transition function directly; the
// remaining tests go through the dispatcher on one work order made in SetUp, whose id the helpers
// share. A move sends a status with an optional reason, an edit sends any mix of fields, and both
// are held to the same table, the same rule on termination reasons and the same check for a status
// changed meanwhile.
TEST(WorkOrderTransitions, FollowTheTable) {
  const std::vector<std::string> states = {"待双方确认", "约见排期中", "撮合跟进中", "成功脱单", "已终止"};
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"待双方确认", "约见排期中"}, {"待双方确认", "已终止"}, {"约见排期中", "撮合跟进中"},
      {"约见排期中", "已终止"},     {"撮合跟进中", "成功脱单"}, {"撮合跟进中", "已终止"}};
  for (const auto& from : states) {
    for (const auto& to : states) {
      EXPECT_EQ(work_order_transition_allowed(from, to), allowed.contains({from, to})) << from << " → " << to;
    }
  }
  // Texts that are no state count as "待双方确认" on both sides.
  EXPECT_TRUE(work_order_transition_allowed("旧状态", "约见排期中"));
  EXPECT_FALSE(work_order_transition_allowed("约见排期中", " 撮合跟进中"));
  EXPECT_FALSE(work_order_transition_allowed("待双方确认", "unknown"));
}

class Changes : public test::WorkOrders {
 protected:
  // The base has to be set up and the administrator logged in before the rows are made, and me
  // must be set first because it owns both clients and the work order.
  void SetUp() override {
    WorkOrders::SetUp();
    login_admin();
    me = admin().matcher_db_id;
    id = work_order_between(member(me, "林晓雨"), member(me, "陈志远"), me);
  }
  void TearDown() override {
    // The probe is set through a free function and not on the fixture, so it is removed here to
    // keep it from running in later tests.
    set_work_order_update_probe(nullptr);
    WorkOrders::TearDown();
  }
  // A null reason leaves the key out of the request. To send an explicit null, a test has to call
  // the command itself.
  test::IpcReply move_to(const std::string& status, json reason = nullptr) {
    json args = {{"orderId", id}, {"newStatus", status}};
    if (!reason.is_null()) args["terminationReason"] = reason;
    return call("update_work_order_status", args);
  }
  test::IpcReply edit(json params) {
    params["orderId"] = id;
    return call("update_work_order", {{"params", params}});
  }
  // "status|reason|code|owner|notes" of the work order.
  std::string row() {
    // NULL columns are spelled out, so a cleared note reads "NULL" and an empty one reads as
    // nothing after the last bar.
    return text("SELECT status || '|' || coalesce(termination_reason, 'NULL') || '|' || "
                "coalesce(termination_reason_code, 'NULL') || '|' || coalesce(owner_matchmaker_id, 'NULL') || '|' || "
                "coalesce(notes, 'NULL') FROM match_work_orders WHERE id = ?",
                id)
        .value_or("");
  }
  std::string audit_of(const std::string& from, const std::string& to) {
    return fmt::format(R"(-|-|{{"from":"{}","order_id":{},"to":"{}"}})", from, id, to);
  }

  std::int64_t me = 0;
  std::int64_t id = 0;
};

TEST_F(Changes, StatusWalksTheTableToItsEndAndIsAudited) {
  ASSERT_TRUE(move_to("约见排期中", "先约咖啡").ok);
  EXPECT_EQ(row(), fmt::format("约见排期中|先约咖啡|other|{}|NULL", me)) << "a reason is kept for any state";
  EXPECT_NE(text("SELECT updated_at FROM match_work_orders WHERE id = ?", id), "2025-01-01 00:00:00");

  // Staying in the same state is not a transition, so repeating a move is refused.
  EXPECT_EQ(app_error(move_to("约见排期中")), "UNKNOWN_ERROR|错误: 状态流转非法：约见排期中 无法变更为 约见排期中");
  EXPECT_EQ(app_error(move_to("成功脱单")), "UNKNOWN_ERROR|错误: 状态流转非法：约见排期中 无法变更为 成功脱单");
  ASSERT_TRUE(move_to("撮合跟进中").ok);
  EXPECT_EQ(row(), fmt::format("撮合跟进中|NULL|NULL|{}|NULL", me)) << "no reason clears both columns";
  ASSERT_TRUE(move_to("成功脱单").ok);
  for (const char* to : {"待双方确认", "约见排期中", "撮合跟进中", "已终止"}) {
    // A reason is sent along so that the refusal of "已终止" comes from the table and not from a
    // missing reason.
    EXPECT_EQ(app_error(move_to(to, "对方拒绝")), fmt::format("UNKNOWN_ERROR|错误: 状态流转非法：成功脱单 无法变更为 {}", to));
  }
  // The three accepted moves leave one entry each, in order, and the refused ones leave none.
  EXPECT_EQ(audits("match.work_order.status_change"),
            (std::vector<std::string>{audit_of("待双方确认", "约见排期中"), audit_of("约见排期中", "撮合跟进中"),
                                      audit_of("撮合跟进中", "成功脱单")}));
}

TEST_F(Changes, TerminationNeedsAReasonAndStoresItsCode) {
  EXPECT_EQ(app_error(move_to("已终止")), "UNKNOWN_ERROR|错误: 终止工单必须填写终止原因");
  // An explicit null counts as no reason, just like a missing key.
  EXPECT_EQ(app_error(call("update_work_order_status", {{"orderId", id}, {"newStatus", "已终止"}, {"terminationReason", nullptr}})),
            "UNKNOWN_ERROR|错误: 终止工单必须填写终止原因");
  EXPECT_EQ(app_error(move_to("撮合跟进中")), "UNKNOWN_ERROR|错误: 状态流转非法：待双方确认 无法变更为 撮合跟进中");
  // The tab and the space are stored as sent but ignored when the code is chosen, and the text
  // after the colon does not stop "客户取消" from giving client_cancelled.
  ASSERT_TRUE(move_to("已终止", "\t 客户取消：已在别处脱单").ok);
  EXPECT_EQ(row(), fmt::format("已终止|\t 客户取消：已在别处脱单|client_cancelled|{}|NULL", me));

  struct Case {
    const char* reason;
    const char* code;
  };
  // An empty reason satisfies the rule that termination needs one, and it is stored with the code
  // "other".
  for (const Case& k : {Case{"", "other"}, Case{"对方拒绝：嫌个子矮", "peer_declined"}, Case{"退费关闭", "refund_closed"},
                        Case{"其他原因", "other"}}) {
    // The table has no way out of "已终止", so the status is put back directly before each case.
    exec("UPDATE match_work_orders SET status = '待双方确认' WHERE id = ?", id);
    ASSERT_TRUE(move_to("已终止", k.reason).ok) << k.reason;
    EXPECT_EQ(text("SELECT termination_reason || '|' || termination_reason_code FROM match_work_orders WHERE id = ?", id),
              fmt::format("{}|{}", k.reason, k.code));
  }
}

TEST_F(Changes, AStatusChangedMeanwhileIsRefusedAndNothingIsKept) {
  // The probe plays a rival that changes the status on the command's own connection once the
  // command has read it, so the write finds another status than it expects.
  set_work_order_update_probe([](db::Connection& conn, std::int64_t order) {
    ASSERT_TRUE(conn.execute("UPDATE match_work_orders SET status = '约见排期中' WHERE id = ?", order));
  });
  const std::string stale = "UNKNOWN_ERROR|错误: 工单状态已被其他操作变更，请刷新后重试";
  EXPECT_EQ(app_error(move_to("约见排期中")), stale);
  // This edit touches the notes alone and is still refused, because the status it was based on has
  // changed.
  EXPECT_EQ(app_error(edit({{"notes", "周末见面"}})), stale);
  EXPECT_EQ(row(), fmt::format("待双方确认|NULL|NULL|{}|NULL", me)) << "the rival write rolled back with it";
  EXPECT_TRUE(audits("match.work_order.status_change").empty());
}

TEST_F(Changes, EditsKeepWhatTheyLeaveOut) {
  ASSERT_TRUE(edit({{"notes", "周末见面"}, {"ownerMatchmakerId", 42}}).ok);
  EXPECT_EQ(row(), "待双方确认|NULL|NULL|42|周末见面");
  // An edit without any field succeeds and changes nothing.
  ASSERT_TRUE(edit(json::object()).ok);
  EXPECT_EQ(row(), "待双方确认|NULL|NULL|42|周末见面");
  EXPECT_TRUE(audits("match.work_order.status_change").empty()) << "no audit without a status change";

  // The clear flags win over the values; an empty note is a note.
  ASSERT_TRUE(edit({{"clearMatchmaker", true}, {"ownerMatchmakerId", 7}, {"clearNotes", true}, {"notes", "x"}}).ok);
  EXPECT_EQ(row(), "待双方确认|NULL|NULL|NULL|NULL");
  ASSERT_TRUE(edit({{"notes", ""}}).ok);
  // quote gives '' for an empty text and NULL for a missing one, which proves that the note is
  // stored as empty.
  EXPECT_EQ(text("SELECT quote(notes) FROM match_work_orders WHERE id = ?", id), "''");

  // A status change by edit is audited like a status change.
  ASSERT_TRUE(edit({{"newStatus", "已终止"}, {"terminationReason", "对方拒绝"}}).ok);
  EXPECT_EQ(row(), "已终止|对方拒绝|peer_declined|NULL|");
  EXPECT_EQ(audits("match.work_order.status_change"),
            std::vector<std::string>{audit_of("待双方确认", "已终止")});

  // A closed work order keeps its notes and owner editable, and its code is re-derived.
  ASSERT_TRUE(edit({{"notes", "已结束"}, {"ownerMatchmakerId", me}}).ok);
  // The edit names no new status, so the table is not consulted. Naming the current status, as the
  // next call does, counts as a transition and is refused.
  EXPECT_EQ(row(), fmt::format("已终止|对方拒绝|peer_declined|{}|已结束", me));
  EXPECT_EQ(app_error(edit({{"newStatus", "已终止"}})), "UNKNOWN_ERROR|错误: 状态流转非法：已终止 无法变更为 已终止");

  // A terminated work order without a stored reason can only be edited with one.
  exec("UPDATE match_work_orders SET termination_reason = NULL WHERE id = ?", id);
  // The reason is required by the state the row ends in, not just by the move into it, so even an
  // edit of the notes fails.
  EXPECT_EQ(app_error(edit({{"notes", "补充"}})), "UNKNOWN_ERROR|错误: 终止工单必须填写终止原因");
  ASSERT_TRUE(edit({{"terminationReason", "退费关闭"}}).ok);
  EXPECT_EQ(text("SELECT termination_reason_code FROM match_work_orders WHERE id = ?", id), "refund_closed");
}

TEST_F(Changes, ArgumentsAndMissingOrTombstonedWorkOrders) {
  // A clear flag may be left out but not sent as null. Such argument errors come back as a plain
  // text, so the reply is compared directly and not through app_error.
  auto null_flag = call("update_work_order", {{"params", {{"orderId", id}, {"clearNotes", nullptr}}}});
  EXPECT_EQ(null_flag.value, "invalid args `params` for command `update_work_order`: invalid type: null, expected a boolean");
  auto no_id = call("update_work_order", {{"params", {{"notes", "x"}}}});
  EXPECT_EQ(no_id.value, "invalid args `params` for command `update_work_order`: missing field `orderId`");

  EXPECT_EQ(app_error(call("update_work_order_status", {{"orderId", 9999}, {"newStatus", "约见排期中"}})),
            "DATABASE_ERROR|数据库错误: 工单不存在: no rows returned by a query that expected to return at least one row");
  // The status remains "待双方确认", from which this move is allowed, so the refusal comes from the
  // tombstone alone.
  exec("UPDATE match_work_orders SET tombstoned_at = '2025-02-01 00:00:00' WHERE id = ?", id);
  const std::string gone = "FORBIDDEN|权限拒绝: 这张工单已随客户转出本机，本机只保留统计所需的字段（锚点、状态、终止原因码）";
  EXPECT_EQ(app_error(move_to("约见排期中")), gone);
  EXPECT_EQ(app_error(edit({{"notes", "x"}})), gone);
}

}  // namespace
}  // namespace corvalen
