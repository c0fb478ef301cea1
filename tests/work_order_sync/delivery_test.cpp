// The sending side of work-order sync on the administrator's account database: the switch, the
// readers of what is sent, the upsert fan-out, the progress append and the relay of a received
// event, each checked through the queue rows it leaves.
#include <cmath>

#include "sync/sync_hooks/work_order_relay.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/log.hpp"
#include "work_order_sync_fixture.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class Delivery : public WorkOrderSync {
 protected:
  void SetUp() override {
    WorkOrderSync::SetUp();
    login_admin();
    tree();
    client("x", staff_id(0), "林晓雨");
    client("y", staff_id(1), "陈志远");
  }
  db::Connection& conn() { return **side_connection(); }
};

TEST_F(Delivery, TheSwitchIsOnOnlyForExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {std::nullopt, false}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<no row>"));
    switch_to(value);
    EXPECT_EQ(sync::is_work_order_sync_enabled(conn()), on);
  }
  // Off: the work order is still read, but nothing is queued and the clock stays.
  order("w-off", "x", "y");
  EXPECT_TRUE(sync::publish_work_order_upsert(conn(), "w-off", admin_id()).empty());
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(clock_of(admin_id()), 0);
}

TEST_F(Delivery, TheUidOfALocalWorkOrder) {
  exec("INSERT INTO match_work_orders (id, batch_id, status, work_order_uid) VALUES (1, 'b', 's', NULL), "
       "(2, 'b', 's', ''), (3, 'b', 's', ' w ')");
  EXPECT_EQ(sync::read_work_order_uid(conn(), 1).value(), std::nullopt);
  EXPECT_EQ(sync::read_work_order_uid(conn(), 2).value(), std::nullopt);
  EXPECT_EQ(sync::read_work_order_uid(conn(), 3).value(), " w ");
  EXPECT_EQ(sync::read_work_order_uid(conn(), 99).value(), std::nullopt);
  // Without a uid the fan-out by id stops before any snapshot is read.
  EXPECT_TRUE(sync::sync_work_order_by_id(conn(), 1, admin_id()).empty());
}

TEST_F(Delivery, TheSnapshotTakesProfilesFromMembersOrThePeerSnapshotAndTheCustodyMarks) {
  exec("UPDATE members SET birth_date = NULL, height = NULL, annual_income = 30 WHERE client_uid = 'x'");
  exec("DELETE FROM members WHERE client_uid = 'y'");
  exec("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('x', 3)");
  const std::string peer = sync::build_client_snapshot("y", {.name = "陈志远", .height = 180}, "2025-01-01 00:00:00");
  order("w-1", "x", "y", peer);
  exec("UPDATE match_work_orders SET tombstoned_at = '2025-02-02 00:00:00' WHERE work_order_uid = 'w-1'");

  auto s = sync::read_work_order_snapshot(conn(), "w-1");
  ASSERT_TRUE(s && *s) << (s ? "absent" : s.error());
  EXPECT_EQ((*s)->initiator_profile, (sync::ProfileSnapshot{.name = "林晓雨", .gender = "female", .annual_income = 30}));
  EXPECT_EQ((*s)->target_profile, (sync::ProfileSnapshot{.name = "陈志远", .height = 180}));
  EXPECT_EQ((*s)->initiator_backfill_version, 3);
  EXPECT_EQ((*s)->target_backfill_version, 0);
  EXPECT_EQ((*s)->tombstoned_at, "2025-02-02 00:00:00");
  EXPECT_EQ((*s)->ai_match_score, 88.5);

  // A member row wins over a snapshot naming the same client; a snapshot naming a third client or
  // not JSON at all gives an all-absent profile.
  client("y", staff_id(1), "本机陈志远");
  auto held = sync::read_work_order_snapshot(conn(), "w-1");
  EXPECT_EQ((*held)->target_profile.name, "本机陈志远");
  for (std::string other : {sync::build_client_snapshot("z", {.name = "别人"}, "t"), std::string("{not json")}) {
    exec("DELETE FROM members WHERE client_uid = 'y'");
    exec("UPDATE match_work_orders SET peer_profile_snapshot = ? WHERE work_order_uid = 'w-1'", other);
    auto ignored = sync::read_work_order_snapshot(conn(), "w-1");
    ASSERT_TRUE(ignored && *ignored);
    EXPECT_EQ((*ignored)->target_profile, sync::ProfileSnapshot{});
  }

  // No such work order is no error; a NULL client anchor is.
  auto none = sync::read_work_order_snapshot(conn(), "w-none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  exec("UPDATE match_work_orders SET target_client_uid = NULL WHERE work_order_uid = 'w-1'");
  EXPECT_EQ(sync::read_work_order_snapshot(conn(), "w-1").error(), "工单 w-1 缺客户锚点，无法构造同步载荷");
  EXPECT_TRUE(sync::publish_work_order_upsert(conn(), "w-1", admin_id()).empty());
  EXPECT_EQ(clock_of(admin_id()), 0);
}

TEST_F(Delivery, AnUpsertQueuesOneLegPerReceiverWithOneClockAndTheSamePayload) {
  order("w-1", "x", "y");
  auto ids = sync::publish_work_order_upsert(conn(), "w-1", admin_id());
  const std::int64_t c = clock_of(admin_id());
  ASSERT_EQ(c, 1);
  const std::vector<std::string> expected = {fmt::format("w-1:1-s{}@{}", admin_id(), staff_id(0)),
                                             fmt::format("w-1:1-s{}@{}", admin_id(), staff_id(1))};
  EXPECT_EQ(ids, expected);
  auto legs = queue();
  ASSERT_EQ(legs.size(), 2u);
  for (const auto& leg : legs) {
    EXPECT_EQ(leg.reason, std::nullopt);
    EXPECT_EQ(leg.sender_id, admin_id());
    EXPECT_EQ(leg.event.event_type, "work_order_upsert");
    EXPECT_EQ(leg.event.lamport_clock, 1);
    EXPECT_EQ(leg.event.data, legs[0].event.data);
  }
  const json& data = legs[0].event.data;
  EXPECT_EQ(data["status"], "待双方确认");
  EXPECT_EQ(data["initiator_profile"]["name"], "林晓雨");
  EXPECT_TRUE(data["termination_reason_code"].is_null());
  EXPECT_EQ(data.size(), 17u);
  // The change's version: this account's next clock value, made over no version held before.
  EXPECT_EQ(data["record_version"]["lamport"], 1);
  EXPECT_EQ(data["record_version"]["origin"], admin_id());
  EXPECT_TRUE(data["record_version"]["based_on"].is_null());
  // The payload is written with its keys sorted and compact.
  const std::string dumped = data.dump();
  EXPECT_TRUE(dumped.starts_with(R"({"ai_match_score":88.5,"batch_id":"b-1")")) << dumped;

  // A second publication of the unchanged work order takes a new clock and new ids.
  auto again = sync::publish_work_order_upsert(conn(), "w-1", admin_id());
  json first = data["record_version"];
  first.erase("based_on");
  EXPECT_EQ(queue().back().event.data["record_version"]["based_on"], first);  // made over the first one
  EXPECT_EQ(again, (std::vector<std::string>{fmt::format("w-1:2-s{}@{}", admin_id(), staff_id(0)),
                                             fmt::format("w-1:2-s{}@{}", admin_id(), staff_id(1))}));
}

TEST_F(Delivery, ALegThatCannotBeWrittenIsLeftOutAndTheOthersGoOn) {
  order("w-1", "x", "y");
  exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON sync_deferred_events WHEN NEW.receiver_id = {} "
                   "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                   staff_id(0)));
  auto ids = sync::publish_work_order_upsert(conn(), "w-1", admin_id());
  EXPECT_EQ(ids, (std::vector<std::string>{fmt::format("w-1:1-s{}@{}", admin_id(), staff_id(1))}));
  EXPECT_EQ(queued_ids(), ids);

  // Over the payload budget every leg is refused; the clock was still taken.
  exec("DROP TRIGGER refuse");
  exec("UPDATE match_work_orders SET notes = ? WHERE work_order_uid = 'w-1'", std::string(600 * 1024, 'n'));
  EXPECT_TRUE(sync::publish_work_order_upsert(conn(), "w-1", admin_id()).empty());
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(clock_of(admin_id()), 2);
}

TEST_F(Delivery, AWorkOrderOnlyThisAccountHoldsHasNoReceivers) {
  client("z1", admin_id());
  client("z2", admin_id());
  order("w-own", "z1", "z2");
  EXPECT_TRUE(sync::publish_work_order_upsert(conn(), "w-own", admin_id()).empty());
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(clock_of(admin_id()), 0);
}

// The AI progress analysis writes its record through the same append, on the command's own
// transaction: one leg per holder of either client, carrying the model's reading, and beside it the
// work order with its new score, also one leg per holder.
TEST_F(Delivery, AnAiProgressAnalysisQueuesItsRecordForEachHolder) {
  const std::int64_t id = order("w-ai", "x", "y");
  auto r = call("analyze_match_progress",
                {{"jwtToken", admin().token}, {"workOrderId", id}, {"inputText", "周六一起吃饭了"}, {"imagePaths", json::array()}});
  ASSERT_TRUE(r.ok) << r.wire;
  auto progress_uid =
      text("SELECT progress_uid FROM match_progress_records WHERE work_order_uid = 'w-ai'").value_or("");
  ASSERT_FALSE(progress_uid.empty());
  std::vector<QueuedLeg> legs;
  std::vector<std::int64_t> upserted_for;
  for (auto& leg : queue()) {
    if (leg.event.event_type == "work_order_upsert") upserted_for.push_back(leg.receiver_id);
    else legs.push_back(std::move(leg));
  }
  EXPECT_EQ(upserted_for, (std::vector<std::int64_t>{staff_id(0), staff_id(1)}));
  ASSERT_EQ(legs.size(), 2u);
  for (std::size_t i = 0; i < legs.size(); ++i) {
    EXPECT_EQ(legs[i].receiver_id, staff_id(i));
    EXPECT_EQ(legs[i].event_id, fmt::format("{}:{}-s{}@{}", progress_uid, legs[i].event.lamport_clock, admin_id(), staff_id(i)));
    EXPECT_EQ(legs[i].event.event_type, "work_order_progress_appended");
    EXPECT_EQ(legs[i].event.data["is_ai_generated"], true);
    EXPECT_EQ(legs[i].event.data["raw_input_text"], "周六一起吃饭了");
    EXPECT_EQ(legs[i].event.data["extracted_progress"], r.value["record"]["extractedProgress"]);
  }
}

TEST_F(Delivery, AProgressRecordIsWrittenWithTheNextSeqAndQueuedPerReceiver) {
  const std::int64_t id = order("w-1", "x", "y");
  sync::NewProgressRecord record{.record_time = "2025-03-01 10:00:00", .raw_input_text = "见面了", .score_delta = 2};
  auto first = sync::append_progress_and_sync(admin_id(), conn(), record, id);
  ASSERT_TRUE(first) << first.error();
  auto progress_uid = text("SELECT progress_uid FROM match_progress_records WHERE id = ?", first->id).value_or("");
  EXPECT_EQ(integer("SELECT seq FROM match_progress_records WHERE id = ?", first->id), 1);
  EXPECT_EQ(first->event_ids, (std::vector<std::string>{fmt::format("{}:1-s{}@{}", progress_uid, admin_id(), staff_id(0)),
                                                        fmt::format("{}:1-s{}@{}", progress_uid, admin_id(), staff_id(1))}));
  auto legs = queue();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].event.event_type, "work_order_progress_appended");
  // The record's own version travels with it.
  json version = legs[0].event.data["record_version"];
  EXPECT_EQ(version["lamport"], 1);
  EXPECT_EQ(version["origin"], admin_id());
  legs[0].event.data.erase("record_version");
  EXPECT_EQ(legs[0].event.data,
            (json{{"ai_advice", nullptr}, {"ai_script", nullptr}, {"extracted_progress", nullptr},
                  {"is_ai_generated", false}, {"progress_uid", progress_uid}, {"raw_input_text", "见面了"},
                  {"record_time", "2025-03-01 10:00:00"}, {"score_delta", 2}, {"seq", 1}, {"work_order_uid", "w-1"}}));

  // Received records count for the next seq; gaps below the largest are not filled.
  exec("INSERT INTO match_progress_records (match_work_order_id, progress_uid, work_order_uid, seq) "
       "VALUES (?, 'p-received', 'w-1', 7)",
       id);
  auto next = sync::append_progress_and_sync(admin_id(), conn(), record, id);
  EXPECT_EQ(integer("SELECT seq FROM match_progress_records WHERE id = ?", next->id), 8);

  // Without an identity or with the switch off the record is local only.
  const auto rows = queue().size();
  EXPECT_TRUE(sync::append_progress_and_sync(std::nullopt, conn(), record, id)->event_ids.empty());
  switch_to("0");
  EXPECT_TRUE(sync::append_progress_and_sync(admin_id(), conn(), record, id)->event_ids.empty());
  EXPECT_EQ(queue().size(), rows);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM match_progress_records WHERE work_order_uid = 'w-1'"), 5);

  // A work order without a uid refuses the record and writes nothing.
  exec("INSERT INTO match_work_orders (id, batch_id, status, work_order_uid) VALUES (50, 'b', 's', NULL)");
  auto refused = sync::append_progress_and_sync(admin_id(), conn(), record, 50);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "工单 50 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM match_progress_records WHERE match_work_order_id = 50"), 0);
}

TEST_F(Delivery, TheRelayPassesWhatOneSubordinateSentToTheOtherHolders) {
  order("w-1", "x", "y");
  auto received = sync::new_work_order_upsert_event({.work_order_uid = "w-1"}, "w-1:9@1", staff_id(0));
  received.lamport_clock = 9;
  received.data = {{"work_order_uid", "w-1"}};

  sync::relay_work_order_event(conn(), received, "w-1", "x", "y");
  auto legs = queue();
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].event_id, fmt::format("w-1:9-s{}@{}", staff_id(0), staff_id(1)));
  EXPECT_EQ(legs[0].receiver_id, staff_id(1));
  EXPECT_EQ(legs[0].event.sender_id, admin_id());
  EXPECT_EQ(legs[0].event.lamport_clock, 9);
  EXPECT_EQ(legs[0].event.data["initiator_profile"]["name"], "林晓雨");  // built from the local row
  EXPECT_EQ(clock_of(admin_id()), 0);

  // The same event again adds nothing; a relayed id never carries the backfill marker.
  exec("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('x', 4)");
  sync::relay_work_order_event(conn(), received, "w-1", "x", "y");
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{fmt::format("w-1:9-s{}@{}", staff_id(0), staff_id(1))}));

  // A progress record goes the same way, read from the local row.
  const std::int64_t id = integer("SELECT id FROM match_work_orders WHERE work_order_uid = 'w-1'").value_or(0);
  exec("INSERT INTO match_progress_records (match_work_order_id, record_time, progress_uid, work_order_uid, seq) "
       "VALUES (?, '2025-03-01 10:00:00', 'p-1', 'w-1', 3)",
       id);
  auto progress = received;
  progress.event_type = "work_order_progress_appended";
  progress.data = {{"work_order_uid", "w-1"}, {"progress_uid", "p-1"}};
  sync::relay_work_order_event(conn(), progress, "w-1", "x", "y");
  auto all = queue();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].event_id, fmt::format("p-1:9-s{}@{}", staff_id(0), staff_id(1)));
  EXPECT_EQ(all[1].event.data["seq"], 3);

  // Nothing for a progress event without a usable uid, a record not stored here, or a sender
  // that is not a direct subordinate of this account.
  log::Capture capture;
  for (json bad : {json(nullptr), json(5), json("")}) {
    progress.data["progress_uid"] = bad;
    sync::relay_work_order_event(conn(), progress, "w-1", "x", "y");
  }
  progress.data["progress_uid"] = "p-elsewhere";
  sync::relay_work_order_event(conn(), progress, "w-1", "x", "y");
  // The relay's records carry the outbound hooks' module as their target.
  EXPECT_TRUE(capture.contains("[corvalen::sync::sync_hooks::outbound][WARN] [Sync] 中继：进展事件 "));
  EXPECT_TRUE(capture.contains("[corvalen::sync::sync_hooks::outbound][WARN] [Sync] 中继：进展 p-elsewhere 在本机不存在，跳过"));
  for (std::int64_t sender : {admin_id(), std::int64_t{999}}) {
    auto foreign = received;
    foreign.sender_id = sender;
    foreign.lamport_clock = 30;
    sync::relay_work_order_event(conn(), foreign, "w-1", "x", "y");
  }
  matchmaker_row(staff_id(0), "李红娘", std::nullopt);
  received.lamport_clock = 31;
  sync::relay_work_order_event(conn(), received, "w-1", "x", "y");
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(Delivery, TheRelayHasNoThirdRecipientWhenTheSenderHoldsBothClients) {
  client("x2", staff_id(0));
  order("w-2", "x", "x2");
  auto received = sync::new_work_order_upsert_event({.work_order_uid = "w-2"}, "w-2:4@1", staff_id(0));
  received.lamport_clock = 4;
  sync::relay_work_order_event(conn(), received, "w-2", "x", "x2");
  EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace corvalen::test
