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
  EXPECT_EQ(drain(), 1u);

  // An older snapshot of the same work order from the subordinate is skipped here.
  auto older = sync::new_work_order_upsert_event({}, "w-1:0@1", staff_id(0));
  older.data = relayed[0].event.data;
  older.data["status"] = "已终止";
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
  ASSERT_TRUE(call("update_work_order_status", {{"orderId", order_id}, {"newStatus", "约见排期中"}}).ok);
  EXPECT_EQ(drain(), 1u);
  on(admin());
  EXPECT_EQ(pull(), 1u);
  EXPECT_EQ(drain(), 1u);
  on(staff(1));
  EXPECT_EQ(pull(), 1u);
  const std::int64_t there = integer("SELECT id FROM match_work_orders WHERE work_order_uid = 'w-1'").value_or(0);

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
