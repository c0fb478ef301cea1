// Delivering queued events to the relay of corvalen-cloud: the publication of one event (seal,
// upload, queue row, receipt, upload ledger, paused rows) and the deferred-queue drain with its
// claim order, lease, gates, budgets and counters; the member drain's runs after a kick. The sender is a staff account; its parent's
// keys live in the same credential store, so what the relay holds is opened as the parent would.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "keys/field_crypto.hpp"
#include "platform/credential_store.hpp"
#include "sync/envelope.hpp"
#include "sync/key_rotation.hpp"
#include "support/eventually.hpp"
#include "support/fault_proxy.hpp"
#include "sync/outbound_fixture.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::test {
namespace {

using namespace std::chrono_literals;
using sync::DrainSummary;

class Delivery : public Outbound {
 protected:
  // A drain without a time budget unless the test is about the budget: how much a drain gets
  // through is then never a matter of how busy the machine is.
  static constexpr std::chrono::nanoseconds kNoBudget = std::chrono::nanoseconds::max();
  std::expected<DrainSummary, std::string> drain(std::chrono::nanoseconds limit = kNoBudget) {
    return sync::drain_outbound_queue(limit, pool(), me());
  }
  DrainSummary drained(std::chrono::nanoseconds limit = kNoBudget) {
    auto summary = drain(limit);
    EXPECT_TRUE(summary) << summary.error();
    return summary.value_or(DrainSummary{});
  }
  static DrainSummary counts(std::uint64_t delivered, std::uint64_t still_deferred, std::uint64_t failed,
                             std::uint64_t revoked, std::uint64_t pending) {
    return DrainSummary{delivered, still_deferred, failed, revoked, pending};
  }
  std::vector<std::string> inbox_ids() {
    std::vector<std::string> ids;
    for (const auto& envelope : parent_inbox()) ids.push_back(envelope.event_id);
    return ids;
  }
};

TEST_F(Delivery, PublishedMemberReachesTheParentWhoOpensItAndLeavesNoQueueRow) {
  member("c-1", me());
  auto event = member_event("c-1", me());
  event.data["attachments"] = {{{"attachment_uid", "att-v1-1"}, {"content_hash", "h1"}, {"thumbnail", {{"data", "AA"}}}},
                               {{"attachment_uid", "att-v1-2"}, {"content_hash", "h2"}}};
  log::Capture capture;
  auto published = sync::publish_event_to_receivers(event, pool(), me(), parent());
  ASSERT_TRUE(published) << published.error();

  auto inbox = parent_inbox();
  ASSERT_EQ(inbox.size(), 1u);
  auto opened = parent_opens(inbox[0]);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->event_id, event.event_id);
  EXPECT_EQ(opened->data["client_uid"], "c-1");
  EXPECT_GT(opened->lamport_clock, 0);

  EXPECT_EQ(queued_rows(), 0);
  auto r = receipt("c-1", parent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "delivered");
  EXPECT_EQ(r->reason, std::nullopt);
  EXPECT_EQ(r->event_id, event.event_id);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_uploaded_events WHERE event_id = ?", event.event_id), 1);
  // The thumbnail it carried is now held by the parent; the entry without one is not booked.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM attachment_sync_sent WHERE receiver_id = ?", parent()), 1);
  EXPECT_EQ(text("SELECT attachment_uid FROM attachment_sync_sent WHERE receiver_id = ?", parent()), "att-v1-1");
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 投递 event={} receiver={} stage=upload result=delivered reason=-",
                                           event.event_id, parent())));

  // Publishing the same event again: a new Lamport value, and the relay, which already holds the
  // id, counts it as delivered.
  ASSERT_TRUE(sync::publish_event_to_receivers(event, pool(), me(), parent()));
  EXPECT_EQ(parent_inbox().size(), 1u);
  EXPECT_EQ(integer("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = ?", me()), opened->lamport_clock + 1);
}

TEST_F(Delivery, RelayDownLeavesThePublicationQueuedAndALaterDrainDeliversIt) {
  member("c-1", me());
  auto event = member_event("c-1", me());
  event.data["attachments"] = {{{"attachment_uid", "att-v1-1"}, {"content_hash", "h1"}, {"thumbnail", {{"data", "AA"}}}}};
  cloud.stop();
  auto published = sync::publish_event_to_receivers(event, pool(), me(), parent());
  ASSERT_FALSE(published);
  auto r = row(event.event_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "network");
  EXPECT_EQ(r->attempts, 1);
  EXPECT_TRUE(r->next_attempt_at);
  EXPECT_EQ(receipt("c-1", parent())->state, "pending");
  EXPECT_EQ(receipt("c-1", parent())->reason, "network");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM attachment_sync_sent"), 0);

  // Not due yet: the drain leaves it alone.
  cloud.start();
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 0));
  make_due(event.event_id);
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));
  EXPECT_FALSE(row(event.event_id));
  EXPECT_EQ(receipt("c-1", parent())->state, "delivered");
  EXPECT_EQ(inbox_ids(), std::vector<std::string>{event.event_id});
  EXPECT_EQ(integer("SELECT COUNT(*) FROM attachment_sync_sent WHERE receiver_id = ?", parent()), 1);
}

TEST_F(Delivery, PublicationFailuresMapToTheirStageReasonAndReceipt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool row_kept;
    const char* reason;
    const char* state;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"relay refuses for good", [&] { cloud.fault("/api/sync/events", 400, R"({"code":"BAD"})"); }, false, "permanent",
       "failed", "stage=upload result=failed reason=permanent"},
      {"account disabled", [&] { cloud.fault("/api/sync/events", 403, R"({"code":"ACCOUNT_DISABLED"})"); }, true,
       "account_disabled", "pending", "stage=upload result=pending reason=account_disabled"},
      {"receiver never published keys", [&] { cloud.forget_sync_keys(parent()); }, true, "peer_unregistered", "pending",
       "stage=peer_unregistered result=pending reason=peer_unregistered"},
      {"receiver key expiring",
       [&] {
         keys_for(parent(), admin().token);
         cloud.set_sync_key_created_at(parent(), timefmt::rfc3339_utc(std::chrono::system_clock::now() -
                                                                      std::chrono::hours(24 * 85)));
       },
       true, "key_rotation", "pending", "stage=gate1 result=pending reason=key_rotation"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string uid = "c-" + std::to_string(n++);
    member(uid, me());
    auto event = member_event(uid, me());
    c.arrange();
    log::Capture capture;
    EXPECT_FALSE(sync::publish_event_to_receivers(event, pool(), me(), parent()));
    cloud.clear_faults();
    EXPECT_EQ(row(event.event_id).has_value(), c.row_kept);
    if (c.row_kept) {
      EXPECT_EQ(row(event.event_id)->reason, c.reason);
    }
    auto r = receipt(uid, parent());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_TRUE(capture.contains(fmt::format("[Sync] 投递 event={} receiver={} {}", event.event_id, parent(), c.line)));
  }
}

TEST_F(Delivery, ASuccessfulPublicationReleasesTheSendersPausedRows) {
  auto paused = queue_member("c-p", parent());
  sync::bump_deferred_attempts(pool(), paused, sync::DeferReason::AccountDisabled, "403");
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 0));  // never claimed while paused

  member("c-1", me());
  log::Capture capture;
  ASSERT_TRUE(sync::publish_event_to_receivers(member_event("c-1", me()), pool(), me(), parent()));
  EXPECT_TRUE(capture.contains("[Sync] 账号恢复：已把 1 条暂停的上行重新排队"));
  EXPECT_EQ(row(paused)->reason, std::nullopt);
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));
}

TEST_F(Delivery, UploadLedgerFailureAfterTheRelayHoldsTheEventIsStillSuccess) {
  member("c-1", me());
  exec("DROP TABLE sync_uploaded_events");
  auto paused = queue_member("c-p", parent());
  sync::bump_deferred_attempts(pool(), paused, sync::DeferReason::AccountDisabled, "403");
  auto event = member_event("c-1", me());
  log::Capture capture;
  EXPECT_TRUE(sync::publish_event_to_receivers(event, pool(), me(), parent()));
  EXPECT_FALSE(row(event.event_id));
  EXPECT_EQ(receipt("c-1", parent())->state, "delivered");
  EXPECT_TRUE(capture.contains("[Sync] 出站台账漏记 " + event.event_id));
  EXPECT_EQ(row(paused)->reason, std::nullopt);
}

TEST_F(Delivery, OverBudgetPublicationIsNeitherSealedNorUploaded) {
  auto huge = sync::new_sync_event("member_created", {{"client_uid", "c-1"}, {"notes", std::string(600'000, 'x')}}, me());
  log::Capture capture;
  auto r = sync::publish_event_to_receivers(huge, pool(), me(), parent());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("PAYLOAD_OVER_BUDGET: "));
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_FALSE(receipt("c-1", parent()));
  EXPECT_FALSE(capture.contains("[Sync] 投递 event="));
  EXPECT_EQ(cloud.requests("POST", "/api/sync/events"), 0u);
}

TEST_F(Delivery, EmptyQueueDrainsToZeroWithoutASummaryLine) {
  log::Capture capture;
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 0));
  EXPECT_FALSE(capture.contains("暂存队列排空"));
}

TEST_F(Delivery, DrainClaimsUnscheduledRowsFirstThenOldestAndRespectsLeasesGatesAndPauses) {
  auto older = queue_member("c-old", parent());
  auto newer = queue_member("c-new", parent());
  exec("UPDATE sync_deferred_events SET created_at = datetime('now','-1 hour'), attempts = 1, reason = 'network', "
       "next_attempt_at = datetime('now','localtime','-1 minute') WHERE event_id = ?",
       older);
  auto leased = queue_member("c-lease", parent());
  // Claimed by another drain well inside its lease.
  exec("UPDATE sync_deferred_events SET claimed_at = datetime('now','localtime','-280 seconds') WHERE event_id = ?",
       leased);
  auto paused = queue_member("c-paused", parent());
  sync::bump_deferred_attempts(pool(), paused, sync::DeferReason::AccountDisabled, "403");
  make_due(paused);
  auto notice = sync::new_sync_event("member_transferred", {{"client_uid", "c-gate"}}, me());
  queue(notice, parent(), sync::HandoverGate{"c-gate", 7001});

  EXPECT_EQ(drained(), counts(2, 0, 0, 0, 0));
  EXPECT_EQ(inbox_ids(), (std::vector<std::string>{newer, older}));
  EXPECT_TRUE(row(leased));
  EXPECT_TRUE(row(paused));
  EXPECT_TRUE(row(notice.event_id));

  // The lease runs out at 300 seconds; the gate opens when the handover receipt says delivered.
  exec("UPDATE sync_deferred_events SET claimed_at = datetime('now','localtime','-300 seconds') WHERE event_id = ?",
       leased);
  sync::record_state(pool(), "c-gate", std::nullopt, me(), 7001, sync::DeliveryState::Pending, std::nullopt, "x", "x");
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));
  EXPECT_FALSE(row(leased));
  sync::record_state(pool(), "c-gate", std::nullopt, me(), 7001, sync::DeliveryState::Delivered, std::nullopt, "y", "y");
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));
  EXPECT_FALSE(row(notice.event_id));
  EXPECT_TRUE(row(paused));
}

// Delivered rows are settled in batches; a row gated on a client delivered earlier in the same run
// still goes in that run, and every row of a run longer than a batch leaves the queue with its receipt.
TEST_F(Delivery, OneDrainSettlesEveryDeliveredRowAndOpensTheGatesTheyOpen) {
  auto handover = queue_member("c-handover", parent());
  auto notice = sync::new_sync_event("member_transferred", {{"client_uid", "c-handover"}}, me());
  queue(notice, parent(), sync::HandoverGate{"c-handover", parent()});
  EXPECT_EQ(drained(), counts(2, 0, 0, 0, 0));
  EXPECT_EQ(inbox_ids(), (std::vector<std::string>{handover, notice.event_id}));

  std::vector<std::string> uids;
  for (int i = 0; i < 120; ++i) uids.push_back(fmt::format("c-{}", i));
  for (const auto& uid : uids) queue_member(uid, parent());
  EXPECT_EQ(drained(), counts(120, 0, 0, 0, 0));
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_EQ(parent_inbox().size(), 122u);
  for (const auto& uid : uids) EXPECT_EQ(receipt(uid, parent())->state, "delivered") << uid;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_uploaded_events"), 122);
}

// The receipt of a client for a receiver is the last outcome written for it, so a delivered row
// waiting in a batch is settled before a later row of the same client writes another outcome.
TEST_F(Delivery, AClientsReceiptFollowsTheOrderOfItsRowsInOneDrain) {
  auto delivered = queue_member("c-1", parent());
  auto stale = member_event("c-1", parent(), "member_updated");  // claims an owner the device does not know
  queue(stale, parent());
  EXPECT_EQ(drained(), counts(1, 0, 0, 1, 0));
  EXPECT_EQ(inbox_ids(), std::vector<std::string>{delivered});
  auto r = receipt("c-1", parent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "failed");
  EXPECT_EQ(r->reason, "custody_stale");
  EXPECT_EQ(r->event_id, stale.event_id);
}

TEST_F(Delivery, DrainVoidsRevokedReceiversAndDropsStaleCustody) {
  auto revoked = queue_member("c-r", 9001);
  exec("UPDATE sync_deferred_events SET quarantined_at = datetime('now','localtime') WHERE event_id = ?", revoked);
  auto moved = queue_member("c-moved", parent());
  custody_mark("c-moved", 1);  // the client changed custody after the row was queued
  auto reowned = queue_member("c-reowned", parent());
  exec("UPDATE members SET matchmaker_id = ? WHERE client_uid = 'c-reowned'", parent());
  auto deletion = sync::new_sync_event("member_deleted", {{"client_uid", "c-gone"}, {"matchmaker_id", me()}}, me());
  queue(deletion, parent());

  log::Capture capture;
  EXPECT_EQ(drained(), counts(1, 0, 0, 3, 0));
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_EQ(inbox_ids(), std::vector<std::string>{deletion.event_id});
  EXPECT_EQ(receipt("c-r", 9001)->reason, "no_recipient");
  EXPECT_EQ(receipt("c-moved", parent())->reason, "custody_stale");
  EXPECT_EQ(receipt("c-reowned", parent())->state, "failed");
  EXPECT_TRUE(capture.contains(fmt::format("（客户 c-reowned 声称属于 {}，本机记录为 Some({})），不再投递给 {}", me(), parent(),
                                           parent())));
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 投递 event={} receiver={} stage=authorize result=stale reason=-",
                                           moved, parent())));
  EXPECT_TRUE(capture.contains("[Sync] 暂存队列排空: 送达 1 条、仍推迟 0 条、失败 0 条、撤销 3 条、待定 0 条"));
}

TEST_F(Delivery, UnknownEdgesDeliverAndVoidNothingAndHoldTheClaimBudget) {
  // 500 due rows, one to a receiver that is not on the edges; the sender's own row is missing.
  for (int i = 0; i < 500; ++i) queue_member("c-" + std::to_string(i), i == 0 ? 9001 : parent());
  exec("DELETE FROM members");
  exec("DELETE FROM matchmakers WHERE id = ?", me());
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 200));
  EXPECT_EQ(queued_rows(), 500);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_deferred_events WHERE claimed_at IS NOT NULL"), 200);
  EXPECT_TRUE(parent_inbox().empty());

  // Three due rows still allow ten claims.
  exec("DELETE FROM sync_deferred_events WHERE rowid > (SELECT MIN(rowid) + 2 FROM sync_deferred_events)");
  exec("UPDATE sync_deferred_events SET claimed_at = NULL");
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 3));
}

TEST_F(Delivery, DrainSettlesRelayAnswersAndSealRefusalsByTheirKinds) {
  auto duplicate = queue_member("c-dup", parent());
  ASSERT_TRUE(sync::upload_encrypted_event(duplicate, me(), parent(), crypto::Bytes(40, 1), crypto::Bytes(64, 2), 1));
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));  // 409: the relay already holds the id
  EXPECT_EQ(receipt("c-dup", parent())->state, "delivered");

  auto disabled = queue_member("c-off", parent());
  cloud.fault("/api/sync/events", 403, R"({"code":"ACCOUNT_DISABLED"})");
  EXPECT_EQ(drained(), counts(0, 0, 1, 0, 0));
  cloud.clear_faults();
  EXPECT_EQ(row(disabled)->reason, "account_disabled");
  make_due(disabled);
  EXPECT_EQ(drained(), counts(0, 0, 0, 0, 0));
  sync::delete_delivered_deferred_event(pool(), disabled);

  auto refused = queue_member("c-bad", parent());
  cloud.fault("/api/sync/events", 422, R"({"code":"BAD"})");
  EXPECT_EQ(drained(), counts(0, 0, 1, 0, 0));
  cloud.clear_faults();
  EXPECT_FALSE(row(refused));
  EXPECT_EQ(receipt("c-bad", parent())->reason, "permanent");

  auto server = queue_member("c-5xx", parent());
  cloud.fault("/api/sync/events", 503, std::nullopt);
  EXPECT_EQ(drained(), counts(0, 0, 1, 0, 0));
  cloud.clear_faults();
  EXPECT_EQ(row(server)->reason, "server_error");
  EXPECT_EQ(row(server)->attempts, 1);
  sync::delete_delivered_deferred_event(pool(), server);

  cloud.set_sync_key_created_at(parent(), timefmt::rfc3339_utc(std::chrono::system_clock::now() -
                                                               std::chrono::hours(24 * 91)));
  auto rotating = queue_member("c-rot", parent());
  EXPECT_EQ(drained(), counts(0, 1, 0, 0, 0));
  EXPECT_EQ(row(rotating)->reason, "key_rotation");
  EXPECT_EQ(row(rotating)->claimed_at, std::nullopt);
  sync::delete_delivered_deferred_event(pool(), rotating);

  cloud.forget_sync_keys(parent());
  auto unregistered = queue_member("c-404", parent());
  EXPECT_EQ(drained(), counts(0, 0, 1, 0, 0));
  EXPECT_EQ(row(unregistered)->reason, "peer_unregistered");
  EXPECT_EQ(receipt("c-404", parent())->state, "pending");
}

TEST_F(Delivery, DrainReencryptsLegacyRowsAndBumpsUndecodableOnes) {
  member("c-legacy", me());
  auto legacy = member_event("c-legacy", me());
  legacy.lamport_clock = 1;
  exec("INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload) VALUES (?, ?, ?, ?, ?)",
       legacy.event_id, me(), parent(), legacy.event_type, *sync::serialize_sync_event(legacy));
  auto broken = queue_member("c-broken", parent());
  exec("UPDATE sync_deferred_events SET payload = 'q1:AAAA' WHERE event_id = ?", broken);

  log::Capture capture;
  EXPECT_EQ(drained(), counts(1, 0, 0, 0, 0));
  EXPECT_TRUE(capture.contains("[Sync] 已把 1 行存量队列载荷加密落盘"));
  EXPECT_EQ(inbox_ids(), std::vector<std::string>{legacy.event_id});
  auto bumped = row(broken);
  EXPECT_EQ(bumped->reason, "undecodable_payload");
  EXPECT_TRUE(bumped->last_error->starts_with("队列载荷在本机解不开: "));
  EXPECT_EQ(bumped->attempts, 1);
  EXPECT_FALSE(receipt("c-broken", parent()));
}

TEST_F(Delivery, DrainStopsAtItsBudgetAfterASealedRow) {
  for (int i = 0; i < 3; ++i) queue_member("c-" + std::to_string(i), parent());
  log::Capture capture;
  EXPECT_EQ(drained(std::chrono::nanoseconds(1)), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(queued_rows(), 2);
  EXPECT_TRUE(capture.contains("[Sync] 暂存队列排空超过 0s 预算，本轮提前收手（已送达 1 条、仍推迟 0 条、失败 0 条），余下等下一轮"));
}

// The member drain goes on run after run while a run used its claims budget (200): a burst larger
// than one run leaves after one kick, with no tick to send the rest. Every other drain leaves
// member rows to it and sends the rest.
TEST_F(Delivery, AMemberBurstLargerThanOneRunLeavesOnOneKickAndOtherDrainsLeaveItAlone) {
  constexpr std::size_t kRows = 450;
  for (std::size_t i = 0; i < kRows; ++i) queue_member(fmt::format("c-{}", i), parent());
  auto notice = sync::new_sync_event("member_transferred", {{"client_uid", "c-other"}}, me());
  queue(notice, parent());

  EXPECT_EQ(*sync::drain_outbound_queue(kNoBudget, pool(), me(), sync::rows_other_than_members()),
            counts(1, 0, 0, 0, 0));
  EXPECT_EQ(inbox_ids(), std::vector<std::string>{notice.event_id});
  EXPECT_EQ(queued_rows(), static_cast<std::int64_t>(kRows));

  sync::kick_member_delivery(pool(), me());
  EXPECT_TRUE(eventually([&] { return queued_rows() == 0; }, 120s)) << "still queued: " << queued_rows();
  EXPECT_TRUE(runtime::account_tasks().wait_idle(60s));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_uploaded_events"), static_cast<std::int64_t>(kRows) + 1);
  EXPECT_EQ(parent_inbox().size(), kRows + 1);
}

// The member drain has several uploads on their way at once, never more than its lanes and never
// two of one client, and each client's events reach the relay in the order they were queued.
// Every upload is held at a proxy until the test lets the held ones go, so each round of the
// drain's lanes stands still while it is looked at. One client's three edits are queued first,
// then fifteen other clients' one each: each round of six holds the next edit of the first client
// (never two of them) and the next five of the others, the oldest first.
TEST_F(Delivery, TheMemberDrainSendsSeveralClientsAtOnceAndEachClientsEventsInTheirOrder) {
  constexpr std::size_t kLanes = sync::kMemberDeliveryLanes;
  constexpr std::size_t kRounds = 3;
  const std::string busy = "c-lane-busy";
  member(busy, me());
  std::vector<std::string> queued_ids;  // in queue order
  std::map<std::string, std::string> client_of;
  auto queue_for = [&](const std::string& uid) {
    auto event = member_event(uid, me());
    queue(event, parent());
    queued_ids.push_back(event.event_id);
    client_of[event.event_id] = uid;
  };
  for (std::size_t i = 0; i < kRounds; ++i) queue_for(busy);
  std::vector<std::string> uids{busy};
  for (std::size_t c = 0; c < kRounds * (kLanes - 1); ++c) {
    uids.push_back(fmt::format("c-lane-{}", c));
    member(uids.back(), me());
    queue_for(uids.back());
  }
  // Round r holds the busy client's edit r and the others' rows r*5 .. r*5+4.
  auto round_of = [&](std::size_t round) {
    std::set<std::string> want{queued_ids[round]};
    for (std::size_t i = 0; i < kLanes - 1; ++i) want.insert(queued_ids[kRounds + round * (kLanes - 1) + i]);
    return want;
  };

  FaultProxy proxy(cloud.base_url());
  std::mutex arrivals_mutex;
  std::vector<std::string> arrivals;  // event ids of the uploads, as they reached the proxy
  proxy.watch_in_flight("POST", "/api/sync/events", [&](const std::string& body) {
    std::lock_guard lock(arrivals_mutex);
    arrivals.push_back(nlohmann::json::parse(body, nullptr, false).value("event_id", ""));
    return true;
  });
  proxy.hold("POST", "/api/sync/events", 1000);
  auto arrived = [&] {
    std::lock_guard lock(arrivals_mutex);
    return arrivals;
  };
  {
    ScopedEnv via_proxy("CLOUD_PROXY_URL", proxy.base_url());
    sync::kick_member_delivery(pool(), me());
    for (std::size_t round = 0; round < kRounds; ++round) {
      // What came since the last release is what is held (the released ones have gone on).
      std::vector<std::string> now;
      ASSERT_TRUE(eventually([&] {
        now = arrived();
        return now.size() == (round + 1) * kLanes && proxy.held() == kLanes;
      }, 60s)) << "round " << round << ": " << now.size() << " uploads came, " << proxy.held() << " are held";
      EXPECT_EQ(std::set<std::string>(now.begin() + round * kLanes, now.end()), round_of(round)) << "round " << round;
      proxy.release_held();
    }
    EXPECT_TRUE(eventually([&] { return queued_rows() == 0; }, 60s)) << "still queued: " << queued_rows();
    EXPECT_TRUE(runtime::account_tasks().wait_idle(60s));
  }
  EXPECT_EQ(proxy.most_in_flight(), kLanes);
  EXPECT_EQ(arrived().size(), queued_ids.size());

  // The relay holds each client's events in their order.
  std::map<std::string, std::vector<std::string>> relay_order, queue_order;
  for (const auto& id : queued_ids) queue_order[client_of[id]].push_back(id);
  for (const auto& envelope : parent_inbox()) {
    auto opened = parent_opens(envelope);
    ASSERT_TRUE(opened) << envelope.event_id;
    relay_order[opened->data.value("client_uid", "")].push_back(opened->event_id);
  }
  EXPECT_EQ(relay_order, queue_order);
  for (const auto& uid : uids) EXPECT_EQ(receipt(uid, parent())->state, "delivered") << uid;
}

// The lanes of one member drain run share the receiver's keys: the parent's are fetched once for
// the run, not once by each lane that seals for her (every upload is held until all the lanes have
// sealed one), and fetched again by the next run.
TEST_F(Delivery, TheMemberDrainsLanesFetchTheReceiversKeysOncePerRun) {
  constexpr std::size_t kLanes = sync::kMemberDeliveryLanes;
  for (std::size_t c = 0; c < 2 * kLanes; ++c) queue_member(fmt::format("c-keys-{}", c), parent());
  const std::string keys_path = fmt::format("/api/sync/public-keys/{}", parent());
  FaultProxy proxy(cloud.base_url());
  proxy.hold("POST", "/api/sync/events", 1000);
  ScopedEnv via_proxy("CLOUD_PROXY_URL", proxy.base_url());
  sync::kick_member_delivery(pool(), me());
  ASSERT_TRUE(eventually([&] { return proxy.held() == kLanes; }, 60s)) << proxy.held() << " uploads are held";
  proxy.clear_rules();
  proxy.release_held();
  EXPECT_TRUE(eventually([&] { return queued_rows() == 0; }, 60s)) << "still queued: " << queued_rows();
  EXPECT_TRUE(runtime::account_tasks().wait_idle(60s));
  EXPECT_EQ(proxy.forwarded("GET", keys_path), 1u);
  EXPECT_EQ(parent_inbox().size(), 2 * kLanes);

  queue_member("c-keys-next-run", parent());
  sync::kick_member_delivery(pool(), me());
  EXPECT_TRUE(eventually([&] { return queued_rows() == 0; }, 60s)) << "still queued: " << queued_rows();
  EXPECT_TRUE(runtime::account_tasks().wait_idle(60s));
  EXPECT_EQ(proxy.forwarded("GET", keys_path), 2u);
}

// ---- the sender's keys kept for a run of seals -------------------------------------------------

class KeptKeys : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    exec("INSERT OR IGNORE INTO sync_metadata (matchmaker_id, key_version) VALUES (?, 0)", me());
  }
  std::array<std::uint8_t, 32> my_public() { return *sync::load_ephemeral_keypair(me()); }
  // Whether the parent opens the envelope taking `sender_key` as the sender's only ephemeral key.
  bool opens_with(const sync::EncryptedSyncEvent& envelope, const std::array<std::uint8_t, 32>& sender_key) {
    auto identity = sync::load_identity_keypair(me());
    auto own = sync::load_private_key("ephemeral", parent());
    std::vector<crypto::ByteView> own_keys{(*own)->view()}, sender_keys{crypto::ByteView(sender_key)};
    return sync::open_envelope(envelope, identity->public_key, own_keys, sender_keys).has_value();
  }
  // What another process on this account does to the store: the file changed behind this process.
  std::array<std::uint8_t, 32> new_ephemeral_key_written_elsewhere() {
    auto pair = crypto::x25519_generate();
    auto file = platform::default_credential_file();
    nlohmann::json entries = nlohmann::json::parse(std::ifstream(*file));
    entries["qvx_ai_match_sync_ephemeral"][fmt::format("matchmaker_{}", me())] =
        crypto::hex_encode(pair.private_key.view());
    std::ofstream(*file, std::ios::trunc) << entries.dump();
    return pair.public_key;
  }
};

TEST_F(KeptKeys, TheFirstSealAfterARotationUsesTheNewKey) {
  sync::ReceiverKeyCache receivers;
  sync::OwnKeyCache own;
  auto seal = [&] {
    auto event = member_event("c-1", me());
    auto text = *sync::serialize_sync_event(event);
    auto sealed = sync::encrypt_and_sign_event(pool(), text, receivers, own, me(), parent());
    EXPECT_TRUE(sealed) << sealed.error().message;
    return sync::make_envelope(event.event_id, me(), parent(), sealed.value_or(sync::SealedPayload{}));
  };
  auto first_key = my_public();
  EXPECT_TRUE(opens_with(seal(), first_key));

  // Rotated in this process between two seals of one run.
  ASSERT_TRUE(sync::rotate_ephemeral_key_cas(pool(), me()));
  auto second_key = my_public();
  ASSERT_NE(second_key, first_key);
  auto after_rotation = seal();
  EXPECT_TRUE(opens_with(after_rotation, second_key));
  EXPECT_FALSE(opens_with(after_rotation, first_key));

  // Rotated by another process on this database: its key in the store and key_version moved on.
  auto third_key = new_ephemeral_key_written_elsewhere();
  exec("UPDATE sync_metadata SET key_version = key_version + 1 WHERE matchmaker_id = ?", me());
  EXPECT_TRUE(opens_with(seal(), third_key));

  // A store changed behind this process with key_version left alone is no rotation: the run keeps
  // the key it read and seals without reading the store again.
  new_ephemeral_key_written_elsewhere();
  EXPECT_TRUE(opens_with(seal(), third_key));
}

TEST_F(KeptKeys, AnExpiredKeyRotatedByTheFirstSealOfADrainSealsTheWholeRun) {
  ASSERT_TRUE(sync::write_key_metadata(me(), timefmt::rfc3339_utc(std::chrono::system_clock::now() - 91 * 24h)));
  auto old_key = my_public();
  for (int i = 0; i < 3; ++i) queue_member("c-" + std::to_string(i), parent());
  EXPECT_EQ(drained(), counts(3, 0, 0, 0, 0));
  auto new_key = my_public();
  ASSERT_NE(new_key, old_key);
  EXPECT_EQ(integer("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", me()), 1);
  int member_envelopes = 0;
  for (const auto& envelope : parent_inbox()) {
    auto opened = parent_opens(envelope);
    ASSERT_TRUE(opened) << opened.error().message;
    if (opened->event_type == "key_rotation") continue;
    ++member_envelopes;
    EXPECT_TRUE(opens_with(envelope, new_key)) << opened->event_id;
    EXPECT_FALSE(opens_with(envelope, old_key)) << opened->event_id;
  }
  EXPECT_EQ(member_envelopes, 3);
}

}  // namespace
}  // namespace corvalen::test
