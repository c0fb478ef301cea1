// Three accounts of one agency, each on its own account database, exchanging work-order events
// through the stand-in relay: the administrator and two direct subordinates, each of whom holds
// one client of a match. Every hop is what the polling task does: the sender's drain delivers the
// queued legs, the receiver's pull-and-apply round lands them (and the administrator's relays
// them to the other subordinate, queued for its own drain).
#include <httplib.h>

#include "domain/identity.hpp"
#include "support/eventually.hpp"
#include "support/sync_device.hpp"
#include "sync/commands/polling.hpp"
#include "sync/appliers/appliers.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/work_order_payload.hpp"
#include "work_order_sync_fixture.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class ThreeDevices : public WorkOrderSync {
 protected:
  void SetUp() override {
    WorkOrderSync::SetUp();
    for (const CloudAccount* a : {&admin(), &staff(0), &staff(1)}) keys_for(*a);
    on(admin());
    client("x", staff_id(0), "林晓雨");
    client("y", staff_id(1), "陈志远");
    on(staff(1));
    client("y", staff_id(1), "陈志远");
    on(staff(0));
    client("x", staff_id(0), "林晓雨");
    const std::string peer = sync::build_client_snapshot("y", {.name = "陈志远"}, "2025-01-01 00:00:00");
    order_id = order("w-1", "x", "y", peer);
    exec("UPDATE match_work_orders SET owner_matchmaker_id = ? WHERE id = ?", staff_id(0), order_id);
  }

  void keys_for(const CloudAccount& a) {
    auto identity = crypto::ed25519_generate();
    auto ephemeral = crypto::x25519_generate();
    ASSERT_TRUE(sync::store_private_key("identity", a.matcher_db_id, identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", a.matcher_db_id, ephemeral.private_key.view()));
    ScopedEnv as(std::string("SYNC_JWT_TOKEN"), a.token);
    ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, a.matcher_db_id));
  }

  // Switches this process to the account's device: its own database, logged in as it.
  void on(const CloudAccount& a) {
    (void)close_user_db(*app.shared_pool, *app.polling_state);
    login(a);
    current = a.matcher_db_id;
    tree();
  }
  // The current device's drain, as the polling task runs it; how many legs reached the relay.
  std::uint64_t drain() { return drain_queue(pool(), current); }
  // The current device's pull-and-apply round; how many events it applied.
  std::uint64_t pull() { return pull_and_apply(pool(), current); }
  // The ids of the envelopes the relay holds for `receiver` and has not handed out as processed.
  std::vector<std::string> waiting_at_relay(const CloudAccount& receiver) {
    httplib::Client relay(cloud.base_url());
    auto reply = relay.Get(fmt::format("/api/sync/events?receiver_id={}&processed=false&limit=50&page=1",
                                       receiver.matcher_db_id),
                           {{"Authorization", "Bearer " + receiver.token}});
    std::vector<std::string> ids;
    if (!reply || reply->status != 200) return ids;
    const json page = json::parse(reply->body);
    for (const auto& e : page["events"]) ids.push_back(e["event_id"].get<std::string>());
    return ids;
  }
  // The first subordinate's moves, delivered through the administrator to the second one, whose
  // device is current afterwards; the work order's id there.
  std::int64_t moved_on_every_device(const std::vector<std::string>& steps) {
    for (const auto& step : steps) {
      auto moved = call("update_work_order_status", {{"orderId", order_id}, {"newStatus", step}});
      EXPECT_TRUE(moved.ok) << moved.wire;
    }
    EXPECT_EQ(drain(), steps.size());
    on(admin());
    EXPECT_EQ(pull(), steps.size());
    EXPECT_EQ(drain(), steps.size());
    on(staff(1));
    EXPECT_EQ(pull(), steps.size());
    return integer("SELECT id FROM match_work_orders WHERE work_order_uid = 'w-1'").value_or(0);
  }
  std::string status_here() { return text("SELECT status FROM match_work_orders WHERE work_order_uid = 'w-1'").value_or("<none>"); }

  std::int64_t current = 0;
  std::int64_t order_id = 0;
};

TEST_F(ThreeDevices, AStatusChangeReachesTheOtherPartyThroughTheAdministrator) {
  auto moved = call("update_work_order_status", {{"orderId", order_id}, {"newStatus", "约见排期中"}});
  ASSERT_TRUE(moved.ok) << moved.wire;
  // One leg, to the parent: the other client's holder is no direct subordinate of this account.
  auto legs = queue();
  ASSERT_EQ(legs.size(), 1u);
  const std::int64_t clock = legs[0].event.lamport_clock;
  EXPECT_EQ(legs[0].event_id, fmt::format("w-1:{}-s{}@{}", clock, staff_id(0), admin_id()));
  EXPECT_EQ(legs[0].event.data["status"], "约见排期中");
  EXPECT_EQ(drain(), 1u);
  EXPECT_TRUE(queue().empty());

  on(admin());
  EXPECT_EQ(pull(), 1u);
  EXPECT_EQ(status_here(), "约见排期中");
  EXPECT_EQ(text("SELECT owner_matchmaker_id || '|' || co_matchmaker_id FROM match_work_orders"),
            fmt::format("{}|{}", staff_id(0), staff_id(1)));
  // Relayed to the other holder: sent as this account, with the original clock and sender.
  auto relayed = queue();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].event_id, fmt::format("w-1:{}-s{}@{}", clock, staff_id(0), staff_id(1)));
  EXPECT_EQ(relayed[0].event.sender_id, admin_id());
  EXPECT_EQ(relayed[0].event.lamport_clock, clock);
  // It carries the change's version as the subordinate made it, not one of this relay step.
  const json version = legs[0].event.data["record_version"];
  EXPECT_EQ(version["origin"], staff_id(0));
  EXPECT_EQ(relayed[0].event.data["record_version"], version);
  EXPECT_EQ(drain(), 1u);

  // An older change of the same work order from the subordinate is skipped here.
  auto older = sync::new_work_order_upsert_event({}, "w-1:0@1", staff_id(0));
  older.data = relayed[0].event.data;
  older.data["status"] = "已终止";
  older.data["record_version"]["lamport"] = clock - 1;
  older.lamport_clock = clock - 1;
  EXPECT_TRUE(sync::apply_sync_event(pool(), older).is_applied());
  EXPECT_EQ(status_here(), "约见排期中");

  on(staff(1));
  EXPECT_EQ(pull(), 1u);
  EXPECT_EQ(status_here(), "约见排期中");
  // This device holds only the target: the initiator's profile is kept as the peer snapshot.
  auto peer = json::parse(text("SELECT peer_profile_snapshot FROM match_work_orders").value_or("null"));
  EXPECT_EQ(peer["client_uid"], "x");
  EXPECT_EQ(peer["profile"]["name"], "林晓雨");
  EXPECT_EQ(integer("SELECT owner_matchmaker_id FROM match_work_orders"), staff_id(1));
  EXPECT_EQ(integer("SELECT origin_id FROM sync_record_versions WHERE record_uid = 'w-1'"), staff_id(0));
  EXPECT_TRUE(queue().empty());  // what came from the parent is not passed on
}

TEST_F(ThreeDevices, EditsAndFollowUpsAreQueuedDeliveredAndLandOnce) {
  ASSERT_TRUE(call("update_work_order", {{"params", {{"orderId", order_id}, {"notes", "周六见面"}}}}).ok);
  auto followed = call("add_work_order_followup", {{"orderId", order_id}, {"content", "见面了"}, {"imagePaths", json::array()}});
  ASSERT_TRUE(followed.ok) << followed.wire;
  const std::string progress_uid = text("SELECT progress_uid FROM match_progress_records").value_or("");
  auto legs = queue();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].event.event_type, "work_order_upsert");
  EXPECT_EQ(legs[0].event.data["notes"], "周六见面");
  EXPECT_EQ(legs[1].event_id, fmt::format("{}:{}-s{}@{}", progress_uid, legs[1].event.lamport_clock, staff_id(0), admin_id()));
  EXPECT_EQ(legs[1].event.data["seq"], 1);
  EXPECT_EQ(drain(), 2u);

  on(admin());
  EXPECT_EQ(pull(), 2u);
  EXPECT_EQ(text("SELECT notes FROM match_work_orders"), "周六见面");
  EXPECT_EQ(text("SELECT raw_input_text || '|' || seq FROM match_progress_records WHERE progress_uid = ?", progress_uid),
            "见面了|1");
  EXPECT_EQ(queue().size(), 2u);  // both relayed to the other holder
  EXPECT_EQ(drain(), 2u);

  on(staff(1));
  EXPECT_EQ(pull(), 2u);
  EXPECT_EQ(pull(), 0u);
  EXPECT_EQ(text("SELECT raw_input_text || '|' || seq FROM match_progress_records WHERE progress_uid = ?", progress_uid),
            "见面了|1");
  // The same record arriving again under another event id changes nothing.
  auto again = sync::new_work_order_progress_event({.progress_uid = progress_uid, .work_order_uid = "w-1", .seq = 1},
                                                   progress_uid + ":999@0", admin_id());
  again.lamport_clock = 999;
  EXPECT_TRUE(sync::apply_sync_event(pool(), again).is_applied());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM match_progress_records"), 1);
}

// Two subordinates' changes of one work order that carry the same clock value are two events: both
// reach the administrator and both are applied there.
TEST_F(ThreeDevices, ChangesOfTwoSendersWithOneClockValueAreBothDelivered) {
  const std::int64_t there = moved_on_every_device({"约见排期中"});

  const auto move_at_clock_40 = [&](std::int64_t order, const nlohmann::json& args) {
    exec("UPDATE sync_metadata SET lamport_clock = 40 WHERE matchmaker_id = ?", current);
    nlohmann::json with_order = args;
    with_order["orderId"] = order;
    auto moved = call("update_work_order_status", with_order);
    ASSERT_TRUE(moved.ok) << moved.wire;
    auto legs = queue();
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].event.lamport_clock, 41);
    EXPECT_EQ(drain(), 1u);
  };
  move_at_clock_40(there, {{"newStatus", "已终止"}, {"terminationReason", "对方拒绝"}});
  on(staff(0));
  move_at_clock_40(order_id, {{"newStatus", "撮合跟进中"}});

  on(admin());
  EXPECT_EQ(pull(), 2u);
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT sender_id) FROM applied_sync_events WHERE client_uid = 'w-1' AND "
                    "lamport_clock = 41"),
            2);
}

// Both subordinates add a follow-up and then close the work order, one as a match and one as a
// termination, neither having seen the other's moves. Every device ends in the state of the greater
// version with both follow-ups, and the device whose move lost has it in its conflict history, a
// work-order conflict without a member id.
TEST_F(ThreeDevices, TwoFinalMovesAtOnceEndInOneStateOnEveryDevice) {
  const std::int64_t there = moved_on_every_device({"约见排期中", "撮合跟进中"});
  ASSERT_EQ(status_here(), "撮合跟进中");

  const auto follow_up_and_close = [&](std::int64_t order, const std::string& note, const json& close) {
    auto followed = call("add_work_order_followup", {{"orderId", order}, {"content", note}, {"imagePaths", json::array()}});
    ASSERT_TRUE(followed.ok) << followed.wire;
    json args = close;
    args["orderId"] = order;
    auto closed = call("update_work_order_status", args);
    ASSERT_TRUE(closed.ok) << closed.wire;
    EXPECT_EQ(drain(), 2u);
  };
  follow_up_and_close(there, "对方不合适", {{"newStatus", "已终止"}, {"terminationReason", "对方拒绝"}});
  on(staff(0));
  follow_up_and_close(order_id, "见了家长", {{"newStatus", "成功脱单"}});

  // Until quiet: the administrator takes all four and relays what it holds; each subordinate
  // takes what came. What each device reads back, and its conflicts:
  struct Seen {
    std::string status, progress, conflicts;
  };
  const auto seen = [&] {
    return Seen{status_here(),
                text("SELECT group_concat(raw_input_text, '|') FROM (SELECT raw_input_text FROM match_progress_records "
                     "ORDER BY raw_input_text)")
                    .value_or(""),
                text("SELECT group_concat(resolution || ' ' || record_kind || ' ' || record_uid || ' ' || "
                     "coalesce(member_id, '-'), '|') FROM sync_conflict_log")
                    .value_or("")};
  };
  on(admin());
  EXPECT_EQ(pull(), 4u);
  EXPECT_GE(drain(), 2u);
  const Seen at_admin = seen();
  on(staff(0));
  EXPECT_GE(pull(), 2u);
  const Seen at_first = seen();
  on(staff(1));
  EXPECT_GE(pull(), 2u);
  const Seen at_second = seen();

  ASSERT_TRUE(at_admin.status == "成功脱单" || at_admin.status == "已终止") << at_admin.status;
  EXPECT_EQ(at_first.status, at_admin.status);
  EXPECT_EQ(at_second.status, at_admin.status);
  for (const Seen* s : {&at_admin, &at_first, &at_second}) EXPECT_EQ(s->progress, "对方不合适|见了家长");
  const bool second_lost = at_admin.status == "成功脱单";
  EXPECT_EQ((second_lost ? at_second : at_first).conflicts, "incoming_wins work_order w-1 -");
  // The conflict history the page reads there names the work order.
  if (!second_lost) on(staff(0));
  auto history = call("get_conflict_history", json::object());
  ASSERT_TRUE(history.ok) << history.wire;
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["recordKind"], "work_order");
  EXPECT_EQ(history.value[0]["recordUid"], "w-1");
  EXPECT_TRUE(history.value[0]["memberId"].is_null());
}

// While the polling task runs, a move is delivered as soon as it commits, not on the next tick
// (here an hour away): the first move leaves on the loop's first tick, the second one on its own.
TEST_F(ThreeDevices, AMoveReachesTheRelayWithoutWaitingForTheNextTick) {
  ASSERT_TRUE(call("update_work_order_status", {{"orderId", order_id}, {"newStatus", "约见排期中"}}).ok);
  auto started = sync::start_sync_polling(*app.polling_state,
                                          sync::PollingLoopInputs{app.shared_pool, current, {}, std::chrono::hours(1)});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::eventually([&] { return waiting_at_relay(admin()).size() == 1 && queue().empty(); },
                               std::chrono::seconds(60)));

  ASSERT_TRUE(call("update_work_order_status", {{"orderId", order_id}, {"newStatus", "撮合跟进中"}}).ok);
  EXPECT_TRUE(test::eventually([&] { return waiting_at_relay(admin()).size() == 2 && queue().empty(); },
                               std::chrono::seconds(60)))
      << "the second move waits for the next tick";
  (void)sync::stop_sync_polling(*app.polling_state);
}

}  // namespace
}  // namespace corvalen::test
