// Received work-order snapshots and progress records landing through the applier frame on a real
// account database: versions, the tombstone bit, owners and the peer snapshot, field kinds, and
// progress records exactly once.
#include "sync/appliers/apply_outcome.hpp"
#include "sync/appliers/applier_fixture.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Kind = sync::ApplyOutcome::Kind;

class WorkOrderAppliers : public AppliersTest {
 protected:
  static json snapshot(json extra = json::object()) {
    json data = {{"work_order_uid", "w-1"},        {"initiator_client_uid", "ci"}, {"target_client_uid", "ct"},
                 {"status", "待双方确认"},          {"batch_id", "b-1"},             {"created_at", "2025-01-01 09:00:00"},
                 {"updated_at", "2025-01-01 09:00:00"}, {"work_order_type", "collaboration"},
                 {"initiator_profile", {{"name", "林晓雨"}, {"height", 165}}}, {"target_profile", {{"name", "陈志远"}}},
                 {"tombstoned_at", nullptr}};
    data.update(extra);
    return data;
  }
  sync::ApplyOutcome upsert(std::int64_t clock, json data) {
    auto e = event("work_order_upsert", std::move(data));
    e.lamport_clock = clock;
    return apply(e);
  }
  sync::ApplyOutcome progress(json extra, std::string event_id = "") {
    json data = {{"progress_uid", "p-1"}, {"work_order_uid", "w-1"}, {"seq", 1}, {"record_time", "2025-03-01 10:00:00"}};
    data.update(extra);
    auto e = event("work_order_progress_appended", data);
    if (!event_id.empty()) e.event_id = event_id;
    return apply(e);
  }
  std::string row(const std::string& columns) {
    return text("SELECT " + columns + " FROM match_work_orders WHERE work_order_uid = 'w-1'").value_or("<none>");
  }
};

TEST_F(WorkOrderAppliers, AnOlderSnapshotIsSkippedAndAnEqualClockOverwrites) {
  put_member("ci", kMe);
  ASSERT_TRUE(upsert(7, snapshot({{"status", "约见排期中"}})).is_applied());
  EXPECT_EQ(row("status"), "约见排期中");
  ASSERT_TRUE(upsert(5, snapshot({{"status", "撮合跟进中"}})).is_applied());
  EXPECT_EQ(row("status"), "约见排期中");
  // An equal clock lands; the first landing keeps its creation time and client anchors.
  ASSERT_TRUE(upsert(7, snapshot({{"status", "已终止"}, {"created_at", "2030-01-01"}, {"target_client_uid", "cx"}}))
                  .is_applied());
  EXPECT_EQ(row("status || '|' || created_at || '|' || target_client_uid"), "已终止|2025-01-01 09:00:00|ct");

  // A snapshot with the tombstone bit (the empty text counts) writes nothing, but its claim with
  // clock 10 makes a later live snapshot with clock 8 the older one.
  ASSERT_TRUE(upsert(10, snapshot({{"status", "成功脱单"}, {"tombstoned_at", ""}})).is_applied());
  EXPECT_EQ(row("status"), "已终止");
  ASSERT_TRUE(upsert(8, snapshot({{"status", "成功脱单"}})).is_applied());
  EXPECT_EQ(row("status"), "已终止");
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events WHERE client_uid = 'w-1'"), 5);
}

TEST_F(WorkOrderAppliers, OwnersAndThePeerSnapshotFollowTheClientsHeldHere) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::int64_t>> initiator, target;  // absent: no member row here
    std::string owners;                                              // "owner|co"
    bool peer;
  };
  const std::vector<Case> cases = {
      {"both held, two owners", std::optional<std::int64_t>(kMe), std::optional<std::int64_t>(kChild), "10|20", false},
      {"both held, one owner", std::optional<std::int64_t>(kMe), std::optional<std::int64_t>(kMe), "10|NULL", false},
      {"initiator without owner", std::optional<std::int64_t>(), std::optional<std::int64_t>(kChild), "20|NULL", false},
      {"only the target held", std::nullopt, std::optional<std::int64_t>(kMe), "10|NULL", true},
      {"neither held", std::nullopt, std::nullopt, "NULL|NULL", false},
  };
  std::int64_t clock = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.execute("DELETE FROM members").value();
    conn.execute("DELETE FROM match_work_orders").value();
    if (c.initiator) put_member("ci", *c.initiator);
    if (c.target) put_member("ct", *c.target);
    ASSERT_TRUE(upsert(++clock, snapshot()).is_applied());
    EXPECT_EQ(row("coalesce(owner_matchmaker_id, 'NULL') || '|' || coalesce(co_matchmaker_id, 'NULL')"), c.owners);
    auto stored = text("SELECT peer_profile_snapshot FROM match_work_orders WHERE work_order_uid = 'w-1'");
    ASSERT_EQ(stored.has_value(), c.peer);
    if (c.peer) {
      auto peer = json::parse(*stored);
      EXPECT_EQ(peer["client_uid"], "ci");
      EXPECT_EQ(peer["profile"]["name"], "林晓雨");
      EXPECT_EQ(peer["profile"]["height"], 165);
      EXPECT_TRUE(peer["profile"]["avatar_url"].is_null());
    }
  }
  // A later snapshot without the absent client's profile keeps the stored one.
  json without = snapshot();
  without.erase("initiator_profile");
  ASSERT_TRUE(upsert(++clock, without).is_applied());  // still "neither held": nothing stored
  conn.execute("DELETE FROM match_work_orders").value();
  put_member("ct", kMe);
  ASSERT_TRUE(upsert(++clock, snapshot()).is_applied());
  ASSERT_TRUE(upsert(++clock, without).is_applied());
  EXPECT_NE(row("peer_profile_snapshot").find("林晓雨"), std::string::npos);
}

TEST_F(WorkOrderAppliers, FieldsAreReadByTheirJsonKindsAndRefusalsLeaveNothing) {
  put_member("ci", kMe);
  ASSERT_TRUE(upsert(1, snapshot({{"ai_match_score", 85}, {"termination_reason_code", ""}, {"notes", ""}})).is_applied());
  EXPECT_EQ(row("typeof(ai_match_score) || ai_match_score || '|' || coalesce(termination_reason_code, 'NULL') || '|' "
                "|| notes || '|' || work_order_type"),
            "real85.0|NULL||collaboration");

  // A code outside the closed set is stored as "other" and quarantines the payload.
  auto odd = upsert(2, snapshot({{"ai_match_score", "85"}, {"termination_reason_code", "对方拒绝"}}));
  ASSERT_TRUE(odd.is_applied());
  EXPECT_TRUE(odd.quarantined);
  EXPECT_EQ(row("coalesce(ai_match_score, 'NULL') || '|' || termination_reason_code || '|' || coalesce(notes, 'NULL')"),
            "NULL|other|NULL");

  const std::vector<std::pair<json, std::string>> refused = {
      {snapshot({{"work_order_uid", ""}}),
       "work_order_upsert 载荷缺 work_order_uid：本地自增 id 只在发送方设备上成立，无法定位本机工单"},
      {snapshot({{"target_client_uid", 5}}),
       "work_order_upsert 载荷缺 target_client_uid：数字 id 只在发送方设备上成立，无法定位本机记录"},
      {snapshot({{"status", ""}}), "work_order_upsert 载荷缺 status（工单 w-1）"},
  };
  for (const auto& [data, message] : refused) {
    EXPECT_EQ(upsert(9, data), sync::ApplyOutcome::rejected(message));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 2);
}

TEST_F(WorkOrderAppliers, ATombstonedWorkOrderComesBackWithTheNextSnapshot) {
  put_member("ci", kMe);
  ASSERT_TRUE(upsert(1, snapshot()).is_applied());
  conn.execute("UPDATE match_work_orders SET tombstoned_at = '2025-05-05 00:00:00', notes = NULL").value();
  ASSERT_TRUE(upsert(2, snapshot({{"notes", "回来了"}})).is_applied());
  EXPECT_EQ(row("coalesce(tombstoned_at, 'NULL') || '|' || notes"), "NULL|回来了");
}

TEST_F(WorkOrderAppliers, AProgressRecordLandsOnceAndWaitsForItsWorkOrder) {
  EXPECT_EQ(progress(json::object()), sync::ApplyOutcome::failed("工单 w-1 尚未在本机落地，进展 p-1 留待下一轮"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 0);

  put_member("ci", kMe);
  ASSERT_TRUE(upsert(1, snapshot()).is_applied());
  ASSERT_TRUE(progress({{"raw_input_text", "见面了"}, {"score_delta", -5}, {"is_ai_generated", true}}, "p-1:3@10")
                  .is_applied());
  // The same record under another event id: still one row, unchanged.
  ASSERT_TRUE(progress({{"raw_input_text", "改过的"}}, "p-1:3@99").is_applied());
  EXPECT_EQ(text("SELECT raw_input_text || '|' || seq || '|' || score_delta || '|' || is_ai_generated || '|' || "
                 "(match_work_order_id = (SELECT id FROM match_work_orders)) FROM match_progress_records"),
            "见面了|1|-5|1|1");

  // Field kinds: a number is no boolean, a fraction no integer, an absent time the empty text.
  ASSERT_TRUE(progress({{"progress_uid", "p-2"}, {"seq", 0}, {"is_ai_generated", 1}, {"score_delta", 2.5}},
                       "p-2:1@10")
                  .is_applied());
  auto e = event("work_order_progress_appended", {{"progress_uid", "p-3"}, {"work_order_uid", "w-1"}, {"seq", -1}});
  ASSERT_TRUE(apply(e).is_applied());
  EXPECT_EQ(text("SELECT group_concat(seq || ':' || is_ai_generated || ':' || score_delta || ':' || record_time, ',') "
                 "FROM (SELECT * FROM match_progress_records WHERE progress_uid IN ('p-2', 'p-3') ORDER BY id)"),
            "0:0:0:2025-03-01 10:00:00,-1:0:0:");

  for (json seq : {json(2.0), json("2"), json(nullptr)}) {
    SCOPED_TRACE(seq.dump());
    EXPECT_EQ(progress({{"progress_uid", "p-9"}, {"seq", seq}}),
              sync::ApplyOutcome::rejected("work_order_progress_appended 载荷缺 seq（进展 p-9）：没有序号就判不出缺口，而缺口正是这条事件族存在的理由"));
  }
  EXPECT_EQ(progress({{"progress_uid", ""}}).kind, Kind::Rejected);
  EXPECT_EQ(progress({{"work_order_uid", 7}}),
            sync::ApplyOutcome::rejected("work_order_progress_appended 载荷缺 work_order_uid"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_progress_records"), 3);
}

// The work order's time is the later of the snapshot that stands and its follow-ups, whichever way
// they arrive: a new follow-up moves it as on the device that wrote it (a repeat of the record does
// not), a snapshot older than a follow-up held here does not wind it back, and a change made here
// that a snapshot replaced takes its time with it.
TEST_F(WorkOrderAppliers, TheWorkOrdersTimeIsTheLatestOfItsSnapshotsAndFollowUps) {
  put_member("ci", kMe);
  ASSERT_TRUE(upsert(1, snapshot({{"updated_at", "2025-02-01 09:00:00"}})).is_applied());
  ASSERT_TRUE(progress({{"record_time", "2025-03-01 10:00:00"}}).is_applied());
  EXPECT_EQ(row("updated_at"), "2025-03-01 10:00:00");
  ASSERT_TRUE(upsert(2, snapshot({{"status", "约见排期中"}, {"updated_at", "2025-02-15 09:00:00"}})).is_applied());
  EXPECT_EQ(row("status || '|' || updated_at"), "约见排期中|2025-03-01 10:00:00");
  ASSERT_TRUE(progress({{"progress_uid", "p-2"}, {"seq", 2}, {"record_time", "2025-01-01 08:00:00"}}).is_applied());
  EXPECT_EQ(row("updated_at"), "2025-03-01 10:00:00");
  ASSERT_TRUE(upsert(3, snapshot({{"updated_at", "2025-04-01 09:00:00"}})).is_applied());
  EXPECT_EQ(row("updated_at"), "2025-04-01 09:00:00");
  // A move made here a second later that the next snapshot replaces (two matchmakers closing it
  // at once) leaves with its time: the device ends where the others do.
  conn.execute("UPDATE match_work_orders SET status = '已终止', updated_at = '2025-04-01 09:00:01'").value();
  ASSERT_TRUE(upsert(4, snapshot({{"status", "成功脱单"}, {"updated_at", "2025-04-01 09:00:00"}})).is_applied());
  EXPECT_EQ(row("status || '|' || updated_at"), "成功脱单|2025-04-01 09:00:00");
}

// A snapshot that carries its change's version is ordered by that version against the one held
// here, and the side that lost between two changes neither had seen is in the conflict log.
TEST_F(WorkOrderAppliers, AVersionedSnapshotIsOrderedByItsVersionAndALostChangeIsLogged) {
  const auto v = [](std::int64_t lamport, std::int64_t origin, std::string time = "2026-12-17T10:00:00.000000000Z") {
    return json{{"lamport", lamport}, {"origin", origin}, {"time", std::move(time)}};
  };
  const json local = v(5, kChild);
  struct Case {
    const char* name;
    json version;
    json based_on;
    std::string local_status = "撮合跟进中";
    std::string incoming = "成功脱单";
    std::string status;      // the status afterwards
    std::string conflict;    // the resolution logged, "" for none
    std::int64_t kept_lamport = 0;
  };
  const std::vector<Case> cases = {
      {"newer, made over the version held here", v(6, 30), local, "撮合跟进中", "成功脱单", "成功脱单", "", 6},
      {"newer, made without seeing it", v(6, 30), v(4, kChild), "撮合跟进中", "成功脱单", "成功脱单", "incoming_wins", 6},
      {"newer, its maker knew no version", v(6, 30), nullptr, "撮合跟进中", "成功脱单", "成功脱单", "incoming_wins", 6},
      {"newer from the same author", v(6, kChild), nullptr, "撮合跟进中", "成功脱单", "成功脱单", "", 6},
      {"older, another author", v(4, 30), nullptr, "撮合跟进中", "成功脱单", "撮合跟进中", "local_wins", 5},
      {"older, the same author", v(4, kChild), nullptr, "撮合跟进中", "成功脱单", "撮合跟进中", "", 5},
      {"the same change again", local, nullptr, "撮合跟进中", "撮合跟进中", "撮合跟进中", "", 5},
      {"same clock, later time", v(5, 30, "2026-12-17T10:00:01.000000000Z"), nullptr, "撮合跟进中", "成功脱单", "成功脱单",
       "incoming_wins", 5},
      {"same clock and time, smaller origin", v(5, 15), nullptr, "撮合跟进中", "成功脱单", "撮合跟进中", "local_wins", 5},
      {"a final state moved by its own author", v(6, kChild), local, "已终止", "成功脱单", "成功脱单", "incoming_wins", 6},
      {"a final state kept against an older final move", v(4, 30), nullptr, "已终止", "成功脱单", "已终止", "local_wins", 5},
  };
  put_member("ci", kMe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"match_work_orders", "sync_record_versions", "sync_conflict_log"})
      conn.execute(fmt::format("DELETE FROM {}", table)).value();
    ASSERT_TRUE(upsert(1, snapshot({{"status", c.local_status}, {"record_version", local}})).is_applied());
    json carried = c.version;
    carried["based_on"] = c.based_on;
    ASSERT_TRUE(upsert(1, snapshot({{"status", c.incoming}, {"record_version", carried}})).is_applied());
    EXPECT_EQ(row("status"), c.status);
    EXPECT_EQ(text("SELECT group_concat(resolution || '|' || record_kind || '|' || record_uid || '|' || "
                   "coalesce(member_id, '-')) FROM sync_conflict_log")
                  .value_or(""),
              c.conflict.empty() ? "" : c.conflict + "|work_order|w-1|-");
    EXPECT_EQ(count("SELECT lamport FROM sync_record_versions WHERE record_kind = 'work_order' AND record_uid = 'w-1'"),
              c.kept_lamport);
  }
}

// A tombstoned row has no content left to defend: it takes any snapshot and that snapshot's version.
// A snapshot without a version key keeps the clock rule of the applied events, and still logs a
// final state that it replaces by another.
TEST_F(WorkOrderAppliers, ATombstonedRowTakesAnyVersionAndAnUnversionedSnapshotKeepsTheClockRule) {
  put_member("ci", kMe);
  const json newer = {{"lamport", 9}, {"origin", kChild}, {"time", "2026-12-17T10:00:00Z"}, {"based_on", nullptr}};
  ASSERT_TRUE(upsert(1, snapshot({{"status", "撮合跟进中"}, {"record_version", newer}})).is_applied());
  conn.execute("UPDATE match_work_orders SET tombstoned_at = '2026-12-17 10:00:00'").value();
  const json older = {{"lamport", 3}, {"origin", 30}, {"time", "2026-12-17T09:00:00Z"}, {"based_on", nullptr}};
  ASSERT_TRUE(upsert(1, snapshot({{"status", "约见排期中"}, {"record_version", older}})).is_applied());
  EXPECT_EQ(row("status || '|' || coalesce(tombstoned_at, 'live')"), "约见排期中|live");
  EXPECT_EQ(count("SELECT lamport FROM sync_record_versions WHERE record_uid = 'w-1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict_log"), 0);

  conn.execute("DELETE FROM match_work_orders").value();
  conn.execute("DELETE FROM sync_record_versions").value();
  ASSERT_TRUE(upsert(7, snapshot({{"status", "已终止"}})).is_applied());
  ASSERT_TRUE(upsert(8, snapshot({{"status", "成功脱单"}})).is_applied());
  EXPECT_EQ(row("status"), "成功脱单");
  EXPECT_EQ(text("SELECT resolution || '|' || record_uid FROM sync_conflict_log"), "incoming_wins|w-1");
  ASSERT_TRUE(upsert(6, snapshot({{"status", "撮合跟进中"}})).is_applied());
  EXPECT_EQ(row("status"), "成功脱单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict_log WHERE resolution = 'local_wins'"), 1);
}

}  // namespace
}  // namespace corvalen::test
