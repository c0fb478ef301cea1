// What arrives on an account: envelopes sealed and uploaded by other accounts of the agency (each
// with its own folders, credential store and token), pulled by the receiving account's round from
// the stand-in relay, opened, gated, applied once to its real database, counted and acknowledged;
// and the polling commands that run that round in the background.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/crm/sensitive.hpp"
#include "domain/identity.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/sync_device.hpp"
#include "sync/commands/polling.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
void PrintTo(const PulledEventsSummary& s, std::ostream* os) {
  *os << "{applied " << s.applied << ", skipped " << s.skipped << ", failed " << s.failed << ", awaiting_key "
      << s.awaiting_key << ", rejected " << s.rejected << ", member_settled " << s.member_settled
      << ", member_unsettled " << s.member_unsettled << "}";
}
}  // namespace corvalen::sync

namespace corvalen::test {
namespace {

nlohmann::json member(const std::string& uid, std::int64_t owner, const std::string& name) {
  return {{"client_uid", uid}, {"name", name}, {"gender", "female"}, {"matchmaker_id", owner}, {"id", 5}};
}

class InboundRoundTest : public ::testing::Test {
 protected:
  InboundRoundTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘", "周红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        db(app, tenant.admin.matcher_db_id),
        admin(tenant.admin),
        staff(tenant.staff.at(0)),
        other_staff(tenant.staff.at(1)) {
    install_incoming_sensitive_hooks();  // as the first command of a running application does
    admin.make_keys();
    staff.make_keys();
    other_staff.make_keys();
    // From here on this process is the administrator's device.
    as_admin = admin.use();
    auto conn = db.connect();
    for (auto [id, parent] : std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>{
             {admin.id(), std::nullopt}, {staff.id(), admin.id()}, {other_staff.id(), admin.id()}}) {
      EXPECT_TRUE(conn.execute(
          "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, ?, '红娘', '在职', ?) "
          "ON CONFLICT(id) DO UPDATE SET parent_matchmaker_id = excluded.parent_matchmaker_id",
          id, "m" + std::to_string(id), parent));
    }
  }

  std::expected<sync::PulledEventsSummary, std::string> round() {
    return sync::poll_and_apply_events(db.pool(), admin.id());
  }
  std::size_t pending_on_relay() { return sync::fetch_pending_events(admin.id())->events.size(); }
  std::int64_t count(const std::string& sql) { return **db.connect().query_int(sql); }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  TestApp app;
  AccountDb db;
  SyncDevice admin;
  SyncDevice staff;
  SyncDevice other_staff;
  std::unique_ptr<SyncDevice::InUse> as_admin;
};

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
  EXPECT_EQ(summary->applied, 1u);
  EXPECT_EQ(summary->failed, 2u);
  EXPECT_EQ(cloud.requests("GET", keys_path), key_requests + 1);  // asked once for the whole call
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1'"), 1);
  EXPECT_EQ(pending_on_relay(), 2u);

  // Once the sender publishes keys again its envelopes apply.
  other_staff.publish_keys();
  summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->applied, 2u);
  EXPECT_EQ(pending_on_relay(), 0u);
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

  // A type this build does not know stays on the relay; an update older than the local version is
  // dropped, acknowledged and logged as a conflict.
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
  auto left = sync::fetch_pending_events(admin.id());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->events.size(), 1u);
  EXPECT_EQ(left->events[0].event_id, "m-1");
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
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto count_lines = [&](std::string_view needle) {
    auto all = lines.lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count_lines("[Sync] Polling paused: "), 1);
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

TEST(PollingCommands, StartingBeforeLoginFailsWithThePoolsError) {
  TestApp app;
  auto reply = invoke(app, "start_sync_polling", {{"matchmakerId", 1}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("数据库未初始化，请先登录"), std::string::npos) << reply.value;
  EXPECT_EQ(invoke(app, "stop_sync_polling").value, "Sync polling was not running");
}

}  // namespace
}  // namespace corvalen::test
