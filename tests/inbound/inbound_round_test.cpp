// What arrives on an account: envelopes sealed and uploaded by other accounts of the agency (each
// with its own folders, credential store and token), pulled by the receiving account's round from
// the stand-in relay, opened, gated, applied once to its real database, counted and acknowledged;
// and the polling commands that run that round in the background, a round that stopped at its
// limit followed by the next at once.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/identity.hpp"
#include "inbound/inbound_fixture.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "sync/commands/polling.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

TEST_F(InboundRoundTest, AMemberCreatedElsewhereIsAppliedOnceAcknowledgedAndCounted) {
  auto created = sync::new_sync_event("member_created", member("c-1", staff.id(), "张晓梅"), staff.id());
  auto envelope = staff.send(created, admin.id());

  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (sync::PulledEventsSummary{.applied = 1, .member_settled = 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1' AND name = '张晓梅'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events WHERE event_id = '" + created.event_id + "'"), 1);
  EXPECT_EQ(count("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = " + std::to_string(admin.id())), 2);
  EXPECT_EQ(pending_on_relay(), 0u);
  auto outcome = nlohmann::json::parse(
      db.connect().query_text("SELECT value FROM settings WHERE key = 'sync_last_apply_outcome'")->value());
  EXPECT_EQ(outcome["applied"], 1);
  EXPECT_EQ(outcome["failed"], 0);

  // The same envelope delivered again, and a new one listed twice in one batch.
  auto second = staff.send(sync::new_sync_event("member_updated", member("c-1", staff.id(), "张晓梅二"), staff.id()),
                           admin.id());
  auto replay = sync::process_pulled_events(db.pool(), admin.id(), {envelope, second, second}, "Sync");
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(*replay, (sync::PulledEventsSummary{.applied = 1, .skipped = 2, .member_settled = 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1'"), 1);
  EXPECT_EQ(count("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = " + std::to_string(admin.id())), 3);
  EXPECT_EQ(pending_on_relay(), 0u);
}

TEST_F(InboundRoundTest, AKeylessSenderWaitsWhileTheOthersApply) {
  other_staff.send(sync::new_sync_event("member_created", member("c-9", other_staff.id(), "乙"), other_staff.id()),
                   admin.id());
  other_staff.send(sync::new_sync_event("member_updated", member("c-9", other_staff.id(), "乙"), other_staff.id()),
                   admin.id());
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  cloud.forget_sync_keys(other_staff.id());

  const std::string keys_path = "/api/sync/public-keys/" + std::to_string(other_staff.id());
  std::size_t key_requests = cloud.requests("GET", keys_path);
  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  // The keyless sender holds only its own envelopes, off the relay's list and kept here.
  EXPECT_EQ(summary->applied, 1u);
  EXPECT_EQ(summary->held, 2u);
  EXPECT_EQ(cloud.requests("GET", keys_path), key_requests + 1);  // asked once for the whole call
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes WHERE reason = 'sender_keys_missing'"), 2);
  EXPECT_EQ(pending_on_relay(), 0u);

  // Once the sender publishes keys again its envelopes apply, in the order they came.
  other_staff.publish_keys();
  summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->applied, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes"), 0);
}

TEST_F(InboundRoundTest, ForgedAndUnknownEnvelopesAndALostConflict) {
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  ASSERT_TRUE(round());

  // Signed by an identity that is not the sender's: refused for good and acknowledged.
  auto forged = sync::new_sync_event("member_updated", member("c-1", staff.id(), "假"), staff.id());
  auto envelope = staff.send(forged, admin.id());
  auto stranger = crypto::ed25519_generate();
  auto signature = sync::sign_envelope(*crypto::hex_decode(envelope.encrypted_payload), stranger.private_key.view());
  ASSERT_TRUE(signature);
  envelope.signature = crypto::hex_encode(*signature);
  auto refused = sync::process_pulled_events(db.pool(), admin.id(), {envelope}, "Sync");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->rejected, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE name = '假'"), 0);
  EXPECT_EQ(pending_on_relay(), 0u);

  // A type this build does not know is kept here for a later build; an update older than the local
  // version is dropped, acknowledged and logged as a conflict.
  auto mystery = nlohmann::json{{"event_type", "member_merged"}, {"event_id", "m-1"}, {"lamport_clock", 9},
                                {"timestamp", "2026-03-01T00:00:00+00:00"}, {"sender_id", staff.id()},
                                {"data", nlohmann::json::object()}};
  staff.send_plaintext("m-1", mystery.dump(), admin.id());
  auto stale = sync::new_sync_event("member_updated", member("c-1", staff.id(), "旧"), staff.id());
  stale.lamport_clock = 0;
  staff.send_plaintext(stale.event_id, *sync::serialize_sync_event(stale), admin.id());
  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->failed, 1u);
  EXPECT_EQ(summary->skipped, 1u);
  EXPECT_EQ(summary->member_settled, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE name = '旧'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict_log WHERE event_id = '" + stale.event_id +
                  "' AND resolution = 'local_wins' AND incoming_lamport_clock = 0"),
            1);
  EXPECT_EQ(pending_on_relay(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes WHERE event_id = 'm-1' AND reason = 'unreadable'"), 1);
}

TEST_F(InboundRoundTest, AnOfflineRoundGivesZerosAndRecordsNothing) {
  ASSERT_TRUE(round());
  auto before = db.connect().query_text("SELECT value FROM settings WHERE key = 'sync_last_apply_outcome'");
  ASSERT_TRUE(before && *before);
  cloud.stop();
  log::Capture lines;
  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, sync::PulledEventsSummary{});
  EXPECT_TRUE(lines.contains("[Sync] Offline, skipping sync"));
  EXPECT_EQ(*db.connect().query_text("SELECT value FROM settings WHERE key = 'sync_last_apply_outcome'"), *before);
}

TEST_F(InboundRoundTest, PollingCommandsStartOnceStopAndTellThePageWhatWasApplied) {
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  std::mutex mutex;
  std::vector<nlohmann::json> applied;
  app.add_listener([&](std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    if (event == "sync-events-applied") applied.push_back(payload);
  });
  set_verified_identity({admin.id(), "admin"});
  log::Capture lines;

  auto start = [&](std::int64_t id) { return invoke(app, "start_sync_polling", {{"matchmakerId", id}}); };
  auto refused = start(staff.id());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("只能为当前登录的账号启动同步轮询"), std::string::npos) << refused.value;

  auto first = start(admin.id());
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, "Sync polling started");
  EXPECT_EQ(start(admin.id()).value, "Sync polling already running for this account");
  // The first round opens the account's keys and database: generous under sanitizers and load.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !applied.empty();
      },
      std::chrono::seconds(60)));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(applied.at(0), (nlohmann::json{{"applied", 1}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1'"), 1);

  EXPECT_EQ(invoke(app, "stop_sync_polling").value, "Sync polling stopped");
  EXPECT_EQ(invoke(app, "stop_sync_polling").value, "Sync polling was not running");
  EXPECT_TRUE(eventually([&] { return lines.contains("[Sync] Polling loop stopped for matchmaker"); },
                         std::chrono::seconds(60)));
  clear_identity_cache();
}

TEST_F(InboundRoundTest, TheLoopPausesWhileNoDatabaseIsOpenAndResumesWithAFullRound) {
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  auto shared = std::make_shared<SharedPool>();  // no database open yet
  std::atomic<int> events{0};
  sync::PollingLoopInputs inputs{shared, admin.id(),
                                 [&](std::string_view, const nlohmann::json&) { ++events; },
                                 std::chrono::milliseconds(50)};
  auto [stop, receiver] = make_stop_signal();
  log::Capture lines;
  std::thread loop([&, receiver = std::move(receiver)]() mutable {
    sync::sync_polling_loop(std::move(inputs), std::move(receiver));
  });
  auto count_lines = [&](std::string_view needle) {
    auto all = lines.lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  ASSERT_TRUE(eventually([&] { return count_lines("[Sync] Polling paused: ") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(count_lines("Manual sync triggered"), 0);

  shared->replace(db.pool(), admin.id());
  EXPECT_TRUE(eventually([&] { return events.load() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(count_lines("[Sync] Polling resumed: database is available again"), 1);
  EXPECT_TRUE(lines.contains("[Sync] Polling: applied 1 events"));
  stop.send();
  loop.join();
  EXPECT_TRUE(lines.contains("[Sync] Polling loop stopped for matchmaker " + std::to_string(admin.id())));
  EXPECT_EQ(count_lines("[Sync] Polling paused: "), 1);
  (void)shared->take();
}

// The polling loop over an open database on a 50 ms period (or `period`), on a thread of its own,
// and the log lines written meanwhile; `stop` ends and joins it.
class RunningLoop {
 public:
  RunningLoop(const db::PoolHandle& pool, std::int64_t account,
              std::chrono::milliseconds period = std::chrono::milliseconds(50))
      : shared_(std::make_shared<SharedPool>()) {
    shared_->replace(pool, account);
    auto [stop, receiver] = make_stop_signal();
    stop_.emplace(std::move(stop));
    sync::PollingLoopInputs inputs{shared_, account, [](std::string_view, const nlohmann::json&) {}, period};
    loop_ = std::thread([inputs = std::move(inputs), receiver = std::move(receiver)]() mutable {
      sync::sync_polling_loop(std::move(inputs), std::move(receiver));
    });
  }
  ~RunningLoop() {
    stop();
    (void)shared_->take();
  }
  void stop() {
    if (!loop_.joinable()) return;
    stop_->send();
    loop_.join();
  }
  // The lines containing `needle`, counted from the first line that contains `from` (all lines
  // when `from` is empty).
  long count(std::string_view needle, std::string_view from = {}) const {
    auto all = lines_.lines();
    auto start = std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(from) != std::string::npos; });
    return std::count_if(start, all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

 private:
  log::Capture lines_;
  std::shared_ptr<SharedPool> shared_;
  std::optional<StopSender> stop_;
  std::thread loop_;
};

// The loop's rounds against a relay that cannot be reached are quiet: each round says it is offline
// and skips, and no polling error reaches the log (it would fill it every 30 s on a laptop offline).
TEST_F(InboundRoundTest, RoundsAgainstAnUnreachableRelayLogNoPollingError) {
  HeldPort refusing;
  ScopedEnv unreachable{"CLOUD_PROXY_URL", "http://127.0.0.1:" + std::to_string(refusing.port())};
  RunningLoop loop(db.pool(), admin.id());
  EXPECT_TRUE(eventually([&] { return loop.count("[Sync] Offline, skipping sync") >= 3; }, std::chrono::seconds(60)));
  loop.stop();
  EXPECT_EQ(loop.count("[Sync] Polling error"), 0);
}

// The loop classes a failed round by its kind, never by its words: a relay that answers with a body
// that is no JSON is a polling error even when the parser's message quotes the words "Network
// error"; the same relay stopped is an offline round, quiet in the log.
TEST_F(InboundRoundTest, TheLoopClassesAFailedRoundByItsKindNotItsWords) {
  // An unterminated text: the parser's message quotes what it read.
  cloud.fault("/api/sync/events", 200, "\"Network error polling events: connection refused");
  auto garbled = sync::run_pull_round(db.pool(), admin.id());
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().offline);
  EXPECT_NE(garbled.error().message.find("Network error polling events"), std::string::npos) << garbled.error().message;

  RunningLoop loop(db.pool(), admin.id());
  EXPECT_TRUE(eventually([&] { return loop.count("[Sync] Polling error: Failed to parse poll response") >= 1; },
                         std::chrono::seconds(60)));
  cloud.clear_faults();
  cloud.stop();
  constexpr std::string_view kOffline = "[Sync] Offline, skipping sync";
  EXPECT_TRUE(eventually([&] { return loop.count(kOffline, kOffline) >= 3; }, std::chrono::seconds(60)));
  loop.stop();
  EXPECT_EQ(loop.count("[Sync] Polling error", kOffline), 0);
  auto offline = sync::run_pull_round(db.pool(), admin.id());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().offline) << offline.error().message;
}

// A round takes at most 500 envelopes; one that stopped there is followed by the next at once, as a
// missed tick is, not a period later.
TEST_F(InboundRoundTest, ARoundThatStoppedAtItsFiveHundredIsFollowedByTheNextAtOnce) {
  constexpr int kEnvelopes = 620;
  for (int i = 0; i < kEnvelopes; ++i) {
    staff.send(sync::new_sync_event("member_created", member(fmt::format("c-{}", i), staff.id(), fmt::format("客户{}", i)),
                                    staff.id()),
               admin.id());
  }
  RunningLoop loop(db.pool(), admin.id(), std::chrono::hours(1));
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM members") == kEnvelopes; }, std::chrono::seconds(120)))
      << count("SELECT COUNT(*) FROM members") << " applied";
  loop.stop();
  EXPECT_EQ(pending_on_relay(), 0u);
  // 500, then the 120 left: two rounds, the second with nothing more to follow it.
  EXPECT_EQ(loop.count("[Sync] Manual sync triggered for receiver"), 2);
  EXPECT_EQ(loop.count("[Sync] 待处理事件超过 500 条（本轮已取 500 条）"), 1);
}

TEST(PollingCommands, StartingBeforeLoginFailsWithThePoolsError) {
  TestApp app;
  auto reply = invoke(app, "start_sync_polling", {{"matchmakerId", 1}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("数据库未初始化，请先登录"), std::string::npos) << reply.value;
  EXPECT_EQ(invoke(app, "stop_sync_polling").value, "Sync polling was not running");
}

}  // namespace
}  // namespace corvalen::test
