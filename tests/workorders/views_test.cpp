// Reading work orders through the dispatcher: the scoped list, the detail with the peer-profile
// fill-in and the history flag, the uid and progress reads, the pair lookups, and the access gates
// as administrator and as staff.
#include <algorithm>

#include "sync/work_order_payload.hpp"
#include "utils/log.hpp"
#include "work_orders_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Seeds members, work orders and progress rows in the account database, reads them through call()
// and compares the replies, as JSON or as exact wire text where key order matters. What a read
// returns depends on the identity in force, so each test logs in before its first call.
// list_item() and list_ids() fetch the list afresh, so a test can change a row with exec() and
// look again. Snapshots are mostly written by hand here so that malformed ones can be tried too.
class Views : public test::WorkOrders {
 protected:
  std::vector<std::int64_t> list_ids() {
    auto r = call("get_work_orders");
    EXPECT_TRUE(r.ok) << r.wire;
    std::vector<std::int64_t> ids;
    for (const auto& item : r.value) ids.push_back(item["id"]);
    return ids;
  }
  json list_item(std::int64_t id) {
    auto r = call("get_work_orders");
    for (const auto& item : json::parse(r.wire)) {
      if (item["id"] == id) return item;
    }
    // Indexing a null json yields null again, so a caller expecting nullptr would pass on a
    // missing item. The recorded failure prevents that.
    ADD_FAILURE() << "no list item " << id;
    return nullptr;
  }
  static std::string snapshot_of(const std::string& uid, const std::string& profile_json,
                                 const std::string& captured_at = "2025-03-01 10:00:00") {
    // Doubled braces are literal ones for fmt. The profile is pasted in as it is, so it must
    // already be valid JSON.
    return fmt::format(R"({{"captured_at":"{}","client_uid":"{}","profile":{}}})", captured_at, uid, profile_json);
  }
};

TEST_F(Views, StaffSeeTheirScopedListAndAreHeldToTheGates) {
  const auto me = staff().matcher_db_id;
  login(staff());
  matchmaker_row(5, "李红娘", std::nullopt);
  const auto mine = member(me, "林晓雨");
  const auto theirs1 = member(5, "陈志远");
  const auto theirs2 = member(5, "周雅");

  // Staff hold a work order in either of two ways: this one by owning it although both clients
  // belong to matchmaker 5, the next by having a client in it although 5 owns it. The third meets
  // neither condition.
  const auto owned = work_order({uid_of(theirs1), uid_of(theirs2), me, "待双方确认", "2025-01-01 00:00:00"});
  const auto joins_mine = work_order({uid_of(theirs1), uid_of(mine), 5, "待双方确认", "2025-01-02 00:00:00"});
  const auto foreign = work_order({uid_of(theirs1), uid_of(theirs2), 5});
  // Owned by this staff member and joined by their client, so only the tombstone can keep it out
  // of the list and refuse the change below.
  const auto tombstoned =
      work_order({uid_of(mine), uid_of(theirs2), me, "约见排期中", "2025-01-03 00:00:00", "2025-02-01 00:00:00"});
  (void)work_order({crypto::uuid_v4(), crypto::uuid_v4(), std::nullopt});

  // Newest first: joins_mine is dated January 2, owned January 1. The ownerless work order between
  // two unknown uids is not shown to staff.
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{joins_mine, owned}));

  // Reading: the holder test.
  EXPECT_TRUE(call("get_match_work_order_detail", {{"workOrderId", owned}}).ok);
  EXPECT_TRUE(call("get_match_progress_records", {{"workOrderId", joins_mine}}).ok);
  for (const char* command : {"get_match_work_order_detail", "get_match_progress_records"}) {
    EXPECT_EQ(app_error(call(command, {{"workOrderId", foreign}})), "FORBIDDEN|权限拒绝: 无权查看其他红娘的工单");
    // For staff a missing work order is reported as such by both commands. The administrator gets
    // other answers for the same id, a database error from the detail and an empty array from the
    // records.
    EXPECT_EQ(app_error(call(command, {{"workOrderId", 9999}})), "UNKNOWN_ERROR|错误: 工单不存在");
  }
  const auto foreign_uid = text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", foreign).value();
  EXPECT_EQ(app_error(call("get_work_order_id_by_uid", {{"workOrderUid", foreign_uid}})),
            "FORBIDDEN|权限拒绝: 无权查看其他红娘的工单");
  // An unknown uid is an answer of null, not an error, unlike the uid of a work order that exists
  // but belongs to others.
  EXPECT_EQ(call("get_work_order_id_by_uid", {{"workOrderUid", "no-such-uid"}}).value, nullptr);

  // Changing: tombstone first, then the owner rule, then the holder test.
  const std::string gone = "FORBIDDEN|权限拒绝: 这张工单已随客户转出本机，本机只保留统计所需的字段（锚点、状态、终止原因码）";
  EXPECT_EQ(app_error(call("update_work_order_status", {{"orderId", tombstoned}, {"newStatus", "撮合跟进中"}})), gone);
  EXPECT_EQ(app_error(call("update_work_order_status", {{"orderId", foreign}, {"newStatus", "约见排期中"}})),
            "FORBIDDEN|权限拒绝: 无权查看其他红娘的工单");
  // Naming oneself is refused even though it would leave the owner as it is: sending the field is
  // enough, whatever its value.
  for (json params : {json{{"orderId", owned}, {"ownerMatchmakerId", me}}, json{{"orderId", owned}, {"clearMatchmaker", true}}}) {
    EXPECT_EQ(app_error(call("update_work_order", {{"params", params}})), "FORBIDDEN|权限拒绝: 只有管理员可以变更工单归属");
  }
  EXPECT_EQ(text("SELECT owner_matchmaker_id FROM match_work_orders WHERE id = ?", owned), std::to_string(me));
  // clearMatchmaker sent as false is no ownership change, so staff may send it along with an
  // ordinary edit.
  auto notes = call("update_work_order", {{"params", {{"orderId", joins_mine}, {"notes", "周末见面"}, {"clearMatchmaker", false}}}});
  ASSERT_TRUE(notes.ok) << notes.wire;
  EXPECT_EQ(text("SELECT notes FROM match_work_orders WHERE id = ?", joins_mine), "周末见面");

  // Pair lookups: one own client among the named ones is enough; the batch form names the initiator only.
  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", theirs1}, {"targetId", mine}}).value, joins_mine);
  const std::string not_mine = "FORBIDDEN|权限拒绝: 无权查询他人客户的配对记录";
  EXPECT_EQ(app_error(call("find_work_order_for_pair", {{"initiatorId", theirs1}, {"targetId", theirs2}})), not_mine);
  // Refused even with no targets to look up, so the check on the initiator does not depend on the
  // list.
  EXPECT_EQ(app_error(call("find_work_orders_for_pairs", {{"initiatorId", theirs1}, {"targetIds", json::array()}})),
            not_mine);
  // The stored work order runs from theirs1 to mine, so the batch form finds it against its
  // direction as well.
  auto batch = call("find_work_orders_for_pairs", {{"initiatorId", mine}, {"targetIds", json::array({theirs1})}});
  EXPECT_EQ(batch.wire, fmt::format(R"([{{"targetId":{},"workOrderId":{}}}])", theirs1, joins_mine));

  // The administrator role is read without regard to case: the whole live list, every detail.
  set_verified_identity({me, "ADMIN"});
  // Five work orders were seeded and one is tombstoned, which leaves four, the one between unknown
  // uids included.
  EXPECT_EQ(list_ids().size(), 4u);
  EXPECT_TRUE(call("get_match_work_order_detail", {{"workOrderId", foreign}}).ok);
}

TEST_F(Views, AdminListShowsEveryLiveWorkOrderWithPeerProfilesAndHistory) {
  login_admin();
  const auto me = admin().matcher_db_id;
  matchmaker_row(5, "李红娘", me);
  const auto local = member(5, "林晓雨", "1990-01-01", "female");
  const auto other = member(me, "陈志远");
  const std::string remote_uid = crypto::uuid_v4();

  // No member row has remote_uid, so the target can only be described by the snapshot. The profile
  // leaves out the gender and gives the income as 12.0, and both read as null further down.
  const auto peer = work_order({uid_of(local), remote_uid, std::nullopt, "约见排期中", "2025-01-03 00:00:00",
                                std::nullopt,
                                snapshot_of(remote_uid, R"({"name":"赵敏","annual_income":12.0,"birth_date":"1992-05-01",
                                           "avatar_url":"https://x/a.png","height":170})")});
  // This snapshot names a client who is local, under a different name, to show which source wins.
  const auto both_local = work_order({uid_of(local), uid_of(other), me, "待双方确认", "2025-01-02 00:00:00", std::nullopt,
                                      snapshot_of(uid_of(other), R"({"name":"别人"})")});
  (void)work_order({uid_of(local), uid_of(other), me, "待双方确认", "2025-01-04 00:00:00", "2025-02-01 00:00:00"});
  // The tombstoned work order carries the latest date, January 4, and would lead the list if it
  // were not left out.
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{peer, both_local}));

  // The target is held by another account: it comes from the snapshot, without a local id.
  json item = list_item(peer);
  EXPECT_EQ(item["targetId"], nullptr);
  EXPECT_EQ(item["targetName"], "赵敏");
  EXPECT_EQ(item["targetGender"], nullptr);
  EXPECT_EQ(item["peerProfileSide"], "target");
  EXPECT_EQ(item["peerProfileCapturedAt"], "2025-03-01 10:00:00");
  EXPECT_EQ(item["initiatorId"], local);
  EXPECT_EQ(item["initiatorMatchmakerId"], 5);
  EXPECT_EQ(item["matchmakerName"], "李红娘") << "no owner: the initiator's matchmaker";
  EXPECT_EQ(item["historyIncomplete"], false);
  // ordered_json keeps the keys in the order they were sent, while plain json sorts them, so the
  // comparison below fixes the order on the wire.
  const auto wire = nlohmann::ordered_json::parse(call("get_work_orders").wire);
  std::vector<std::string> keys;
  for (const auto& [k, v] : wire[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "initiatorId", "initiatorName", "initiatorGender", "targetId",
                                            "targetName", "targetGender", "aiMatchScore", "status",
                                            "terminationReason", "ownerMatchmakerId", "initiatorMatchmakerId",
                                            "targetMatchmakerId", "notes", "updatedAt", "createdAt", "matchmakerName",
                                            "historyIncomplete", "peerProfileSide", "peerProfileCapturedAt"}));

  // A local member row wins over a snapshot naming it.
  json local_item = list_item(both_local);
  // The name comes from the member row, not the snapshot's 别人, and the null side below says that
  // no snapshot was used.
  EXPECT_EQ(local_item["targetName"], "陈志远");
  EXPECT_EQ(local_item["targetId"], other);
  EXPECT_EQ(local_item["peerProfileSide"], nullptr);

  // The detail carries the snapshot's other fields; a fractional income reads as none.
  auto detail = call("get_match_work_order_detail", {{"workOrderId", peer}});
  ASSERT_TRUE(detail.ok) << detail.wire;
  EXPECT_EQ(detail.value["targetMemberId"], nullptr);
  EXPECT_EQ(detail.value["targetBirthDate"], "1992-05-01");
  EXPECT_EQ(detail.value["targetAnnualIncome"], nullptr);
  EXPECT_EQ(detail.value["targetAvatarUrl"], "https://x/a.png");
  EXPECT_EQ(detail.value["initiatorBirthDate"], "1990-01-01");
  EXPECT_EQ(detail.value["ownerMatchmakerName"], nullptr) << "no fallback in the detail";
  EXPECT_EQ(detail.value["status"], "约见排期中");
  // The columns the fill-in works from, the raw snapshot and the client uid, must not reach the
  // page.
  EXPECT_FALSE(detail.value.contains("peerProfileSnapshot") || detail.value.contains("targetClientUid"));

  // History: the generation the sender declared against this device's mark.
  exec("UPDATE match_work_orders SET initiator_backfill_seen = 2 WHERE id = ?", peer);
  exec("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES (?, 1)", uid_of(local));
  EXPECT_EQ(list_item(peer)["historyIncomplete"], true);
  EXPECT_EQ(call("get_match_work_order_detail", {{"workOrderId", peer}}).value["historyIncomplete"], true);
  exec("UPDATE client_backfill_marks SET backfill_version = 2 WHERE client_uid = ?", uid_of(local));
  EXPECT_EQ(list_item(peer)["historyIncomplete"], false);
}

TEST_F(Views, SnapshotsThatNameNoSingleMissingClientChangeNothing) {
  login_admin();
  const auto me = admin().matcher_db_id;
  const auto local = member(me, "林晓雨");
  const std::string remote = crypto::uuid_v4();
  const std::string profile = R"({"name":"赵敏","gender":"female"})";
  struct Case {
    std::string initiator_uid, target_uid, snapshot;
    const char* why;
  };
  // In each case the target or both sides have no member row, so a fill-in would be wanted, but
  // the snapshot cannot be tied to exactly one missing side or has nothing to give.
  const std::vector<Case> cases = {
      {uid_of(local), remote, "not json", "not JSON"},
      {uid_of(local), remote, snapshot_of(crypto::uuid_v4(), profile), "names a third client"},
      {remote, remote, snapshot_of(remote, profile), "names both sides"},
      {uid_of(local), remote, R"({"client_uid":"","profile":{"name":"赵敏"}})", "empty client uid"},
      {uid_of(local), remote, fmt::format(R"({{"client_uid":"{}"}})", remote), "no profile"},
  };
  for (const auto& k : cases) {
    // Each case starts from an empty table, so its work order is the only one listed.
    exec("DELETE FROM match_work_orders");
    const auto id = work_order({k.initiator_uid, k.target_uid, me, "待双方确认", "2025-01-01 00:00:00", std::nullopt,
                                k.snapshot});
    json item = list_item(id);
    EXPECT_EQ(item["peerProfileSide"], nullptr) << k.why;
    EXPECT_EQ(item["targetName"], nullptr) << k.why;
  }

  // The initiator is missing here but the snapshot describes the target, which is local.
  exec("DELETE FROM match_work_orders");
  // The profile must not land on the initiator merely because that is the empty side: the
  // snapshot's uid decides which side it describes, and that side already has a local row.
  const auto id = work_order({remote, uid_of(local), me, "待双方确认", "2025-01-01 00:00:00", std::nullopt,
                              snapshot_of(uid_of(local), profile)});
  json item = list_item(id);
  EXPECT_EQ(item["initiatorName"], nullptr);
  EXPECT_EQ(item["targetName"], "林晓雨");
  EXPECT_EQ(item["peerProfileSide"], nullptr);

  // A profile without a gender still fills the name and the marker.
  exec("DELETE FROM match_work_orders");
  // Built by the sync code's own function instead of the helper above, so the reader is also tried
  // on the form that function produces.
  const auto partial = work_order({uid_of(local), remote, me, "待双方确认", "2025-01-01 00:00:00", std::nullopt,
                                   sync::build_client_snapshot(remote, {.name = "赵敏"}, "2025-03-01 10:00:00")});
  item = list_item(partial);
  EXPECT_EQ(item["targetName"], "赵敏");
  EXPECT_EQ(item["targetGender"], nullptr);
  EXPECT_EQ(item["peerProfileSide"], "target");
}

TEST_F(Views, TheListStopsAtAThousandNewestFirstAndSaysSo) {
  login_admin();
  // Row i is stamped i minutes after midnight, one row more than the list holds. Row 1001 gives
  // 16:41 (16 × 60 + 41) and must come first; row 2 gives 00:02 and must come last, so the one
  // dropped is row 1, the oldest.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
       "INSERT INTO match_work_orders (batch_id, work_order_uid, updated_at) "
       "SELECT 'b', 'wo-' || i, datetime('2025-01-01', '+' || i || ' minutes') FROM n");
  // The capture has to exist before the call, or the warning would be logged unseen.
  log::Capture logs;
  auto r = call("get_work_orders");
  ASSERT_TRUE(r.ok) << r.wire.substr(0, 200);
  // A fatal check, because the lines below index up to element 999.
  ASSERT_EQ(r.value.size(), 1000u);
  EXPECT_EQ(r.value[0]["updatedAt"], "2025-01-01 16:41:00");
  EXPECT_EQ(r.value[999]["updatedAt"], "2025-01-01 00:02:00");
  const auto lines = logs.lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[工单列表] 已达上限 1000 条，结果被截断。真正的分页需要连 UI 一起做（计划 S5）") != std::string::npos;
  });
  EXPECT_EQ(warnings, 1);
}

TEST_F(Views, AdminDetailUidAndProgressReads) {
  login_admin();
  const auto me = admin().matcher_db_id;
  const auto a = member(me, "林晓雨");
  const auto b = member(me, "陈志远");
  const auto live = work_order_between(a, b, me);
  const auto gone = work_order({uid_of(a), uid_of(b), me, "待双方确认", "2025-01-01 00:00:00", "2025-02-01 00:00:00"});

  // The administrator passes the holder test, yet a tombstoned work order still has no detail to
  // show. Its uid goes on resolving to its id below.
  EXPECT_EQ(app_error(call("get_match_work_order_detail", {{"workOrderId", gone}})),
            "UNKNOWN_ERROR|错误: 这张工单已随客户转出本机，本机只保留统计所需的字段（锚点、状态、终止原因码）");
  EXPECT_EQ(app_error(call("get_match_work_order_detail", {{"workOrderId", 9999}})),
            "DATABASE_ERROR|数据库错误: 找不到工单 id=9999");
  const auto gone_uid = text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", gone).value();
  EXPECT_EQ(call("get_work_order_id_by_uid", {{"workOrderUid", gone_uid}}).value, gone);

  exec("INSERT INTO match_progress_records (match_work_order_id, record_time, extracted_progress, score_delta, "
       "is_ai_generated) VALUES (?, '2025-01-01 09:00:00', '初次见面', -3, 0), (?, '2025-01-05 09:00:00', 'AI 分析', 5, 1)",
       live, live);
  auto records = call("get_match_progress_records", {{"workOrderId", live}});
  ASSERT_TRUE(records.ok) << records.wire;
  ASSERT_EQ(records.value.size(), 2u);
  EXPECT_EQ(records.value[0]["extractedProgress"], "AI 分析");
  EXPECT_EQ(records.value[0]["isAiGenerated"], true);
  EXPECT_EQ(records.value[1]["scoreDelta"], -3);
  EXPECT_EQ(records.value[1]["isAiGenerated"], false);
  // Checked on the raw text, since the parsed value no longer shows which key came first.
  EXPECT_TRUE(records.wire.starts_with(R"([{"id":)"));
  EXPECT_EQ(call("get_match_progress_records", {{"workOrderId", 9999}}).value, json::array());

  // A score change is a 32-bit figure: the extremes read back, a wider value fails the read.
  const auto other = work_order_between(b, a, me);
  // These are the limits of a signed 32-bit integer. They sit on a second work order, so the
  // records checked above stay out of this read.
  exec("INSERT INTO match_progress_records (match_work_order_id, record_time, score_delta, is_ai_generated) "
       "VALUES (?, '2025-01-01 09:00:00', -2147483648, 0), (?, '2025-01-02 09:00:00', 2147483647, 0)", other, other);
  auto extremes = call("get_match_progress_records", {{"workOrderId", other}});
  ASSERT_TRUE(extremes.ok) << extremes.wire;
  EXPECT_EQ(extremes.value[0]["scoreDelta"], 2147483647);
  EXPECT_EQ(extremes.value[1]["scoreDelta"], -2147483648);
  // One past the 32-bit maximum. SQLite stores it without complaint, so the range is enforced on
  // reading, and a single such row fails the whole reply instead of being cut down or skipped.
  // Only the positive row matches the condition.
  exec("UPDATE match_progress_records SET score_delta = 2147483648 WHERE match_work_order_id = ? AND score_delta > 0", other);
  auto wide = call("get_match_progress_records", {{"workOrderId", other}});
  EXPECT_FALSE(wide.ok) << wide.wire;
  EXPECT_TRUE(app_error(wide).starts_with("DATABASE_ERROR|")) << wide.wire;
}

TEST_F(Views, PairLookupsFindTheOpenLiveWorkOrderInEitherDirection) {
  login_admin();
  const auto me = admin().matcher_db_id;
  const auto client = member(me, "林晓雨");
  const auto x = member(me, "陈志远");
  const auto y = member(me, "周雅");
  const auto z = member(me, "王磊");
  // Stored with x as initiator and the client as target, so one of the two lookups below has to
  // match it the other way round.
  const auto reversed = work_order_between(x, client, me, "撮合跟进中");
  (void)work_order_between(client, y, me, "已终止");
  (void)work_order({uid_of(client), uid_of(z), me, "约见排期中", "2025-01-01 00:00:00", "2025-02-01 00:00:00"});

  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", client}, {"targetId", x}}).value, reversed);
  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", x}, {"targetId", client}}).value, reversed);
  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", client}, {"targetId", y}}).value, nullptr);
  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", client}, {"targetId", z}}).value, nullptr)
      << "a tombstoned work order is never the open one";

  // One entry comes back per requested id, in the order asked. The repeated x gets the work order
  // only the first time and null the second. The terminated pair, the tombstoned pair and the
  // unknown id 4242 are listed with null, not left out.
  auto batch = call("find_work_orders_for_pairs", {{"initiatorId", client}, {"targetIds", {x, x, y, z, 4242}}});
  ASSERT_TRUE(batch.ok) << batch.wire;
  EXPECT_EQ(batch.wire, fmt::format(R"([{{"targetId":{0},"workOrderId":{1}}},{{"targetId":{0},"workOrderId":null}},)"
                                    R"({{"targetId":{2},"workOrderId":null}},{{"targetId":{3},"workOrderId":null}},)"
                                    R"({{"targetId":4242,"workOrderId":null}}])",
                                    x, reversed, y, z));
  EXPECT_EQ(call("find_work_orders_for_pairs", {{"initiatorId", client}, {"targetIds", json::array()}}).value,
            json::array());

  // A pair whose other client is held elsewhere is never found here.
  exec("UPDATE match_work_orders SET target_client_uid = ? WHERE id = ?", crypto::uuid_v4(), reversed);
  EXPECT_EQ(call("find_work_order_for_pair", {{"initiatorId", client}, {"targetId", x}}).value, nullptr);
}

}  // namespace
}  // namespace corvalen
