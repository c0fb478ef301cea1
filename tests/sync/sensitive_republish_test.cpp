// The republish of members whose event was held back for unready contact keys: a staff account
// logged in on this process (real database, file credential store, the stand-in cloud), its
// pending members published through the relay under their fixed ids, and their marks cleared,
// renewed or kept.
#include "commands/crm/sensitive_republish.hpp"
#include "domain/sensitive.hpp"
#include "sync/commands/backfill.hpp"
#include "outbound_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class SensitiveRepublish : public Outbound {
 protected:
  void SetUp() override {
    Outbound::SetUp();
    matchmaker_row(kFarAway, "远方红娘", std::nullopt);
  }
  static constexpr std::int64_t kFarAway = 987654;  // an account without published keys

  // What the relay holds for the parent, opened, oldest first.
  std::vector<sync::SyncEvent> parent_events() {
    std::vector<sync::SyncEvent> out;
    for (const auto& envelope : parent_inbox()) {
      auto opened = parent_opens(envelope);
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) out.push_back(*opened);
    }
    return out;
  }

  // A member row marked pending, as the writers leave it; returns its id.
  std::int64_t pending(const std::optional<std::string>& uid, std::optional<std::int64_t> owner,
                       std::int64_t revision = 3, const std::string& extra = "{}",
                       const std::optional<std::string>& mark = "key_unavailable") {
    exec("INSERT INTO members (name, matchmaker_id, client_uid, sensitive_revision, extra_profile, "
         "sensitive_sync_pending) VALUES ('客户', ?, ?, ?, ?, ?)",
         owner, uid, revision, extra, mark);
    return *integer("SELECT MAX(id) FROM members");
  }
  std::optional<std::string> mark(std::int64_t id) {
    return text("SELECT sensitive_sync_pending FROM members WHERE id = ?", id);
  }
};

TEST_F(SensitiveRepublish, PublishesEachPendingMemberToWhereItBelongs) {
  const auto own = pending("u-own", me());
  const auto no_uid = pending(std::string(), me());
  const auto no_owner = pending("u-nobody", std::nullopt);
  const auto unreachable = pending("u-far", kFarAway);
  const auto settled = pending("u-settled", me(), 1, "{}", std::nullopt);

  log::Capture capture;
  auto count = republish_pending_sensitive_members(pool(), me());
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 1u);

  // Stored form: "-all" and no "-pv2"; the sender is the acting account.
  auto up = parent_events();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].event_id, fmt::format("republish-u-own-{}-3-all", parent()));
  EXPECT_EQ(up[0].event_type, "member_created");
  EXPECT_EQ(up[0].sender_id, me());
  EXPECT_EQ(up[0].data["client_uid"], "u-own");
  EXPECT_FALSE(up[0].data.contains("sensitive_fields_encoding"));
  EXPECT_EQ(queued_rows(), 1);  // only the unreachable account's row waits

  EXPECT_FALSE(mark(own));
  EXPECT_FALSE(mark(no_uid));
  EXPECT_TRUE(capture.contains(fmt::format("[corvalen::sync::commands::backfill][WARN] [Sync] 补发客户 {} 没有 client_uid，标记清除（发出去必被拒）", no_uid)));
  EXPECT_EQ(mark(no_owner), "key_unavailable");
  EXPECT_EQ(mark(unreachable), "key_unavailable");
  EXPECT_TRUE(capture.contains(fmt::format("[corvalen::sync::commands::backfill][WARN] [Sync] 补发客户 {} 失败，保留待发标记: receiver_public_keys_missing",
                                           unreachable)));
  EXPECT_FALSE(mark(settled));
}

TEST_F(SensitiveRepublish, PlaintextFormNamesTheLeftOutFieldsAndKeepsTheMemberMarked) {
  sensitive_v2_sender_gate().store(true);
  // A phone that no key opens while the salt is ready: left out of the event and listed.
  const auto partly = pending("u-part", me(), 4, R"({"phone":"not-a-sealed-value","qq":"also-not"})");
  const auto whole = pending("u-whole", me(), 2, R"({"note":"无联系方式"})");

  auto first = republish_pending_sensitive_members(pool(), me());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 2u);
  const auto to = parent();
  auto events = parent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, fmt::format("republish-u-part-{}-4-phone-qq-pv2", to));
  EXPECT_EQ(events[0].data["sensitive_fields_unavailable"], nlohmann::json::array({"phone", "qq"}));
  EXPECT_EQ(events[0].data["sensitive_revision"], 4);
  EXPECT_EQ(nlohmann::json::parse(events[0].data["extra_profile"].get<std::string>()).count("phone"), 0u);
  EXPECT_EQ(events[1].event_id, fmt::format("republish-u-whole-{}-2-all-pv2", to));
  EXPECT_EQ(mark(partly), "unreadable");
  EXPECT_FALSE(mark(whole));

  // The next run sends the same state again under the same id (the relay answers it holds it).
  auto second = republish_pending_sensitive_members(pool(), me());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(mark(partly), "unreadable");
}

TEST_F(SensitiveRepublish, TaskRefreshesTheSaltFirst) {
  const auto own = pending("u-task", me());
  {
    log::Capture capture;
    ScopedEnv no_cloud("CLOUD_PROXY_URL", "http://127.0.0.1:9");  // nothing listens there
    sensitive_republish_task(pool(), me());
    EXPECT_TRUE(capture.contains("[corvalen::commands::crm::sensitive][WARN] [Sync] 自愈刷新未取到盐，待发标记保留"));
    EXPECT_EQ(mark(own), "key_unavailable");
  }
  // The page registers the device before the salt is fetched.
  ASSERT_TRUE(call("register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", staff().token}}).ok);
  log::Capture capture;
  sensitive_republish_task(pool(), me());
  EXPECT_TRUE(capture.contains("[corvalen::commands::crm::sensitive][INFO] [Sync] 盐就绪，已补发 1 位客户的敏感字段"));
  EXPECT_FALSE(mark(own));
  EXPECT_EQ(parent_events().size(), 1u);
}

TEST_F(SensitiveRepublish, TheAdministratorOwesOnlyItsSubordinatesMembers) {
  (void)close_user_db(*app.shared_pool, *app.polling_state);
  login_admin();
  matchmaker_row(me(), "李红娘", parent());
  const auto own = pending("u-top", parent());
  const auto staffs = pending("u-staff", me(), 6);
  log::Capture capture;
  auto count = republish_pending_sensitive_members(pool(), parent());
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 1u);
  // Nobody above the administrator holds its own member: the mark goes, silently, with no event.
  EXPECT_FALSE(mark(own));
  EXPECT_FALSE(receipt("u-top", me()));
  // A subordinate's member goes down to its owner.
  EXPECT_FALSE(mark(staffs));
  auto down = receipt("u-staff", me());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->state, "delivered");
  EXPECT_EQ(down->event_id, fmt::format("republish-u-staff-{}-6-all", me()));
  EXPECT_FALSE(capture.contains("补发客户"));
}

// Starts of the republish while the cloud is slow: the stand-in's proxy holds every salt request.
class RepublishBurst : public SensitiveRepublish {
 protected:
  static constexpr int kStarts = 120;
  static constexpr int kFewThreads = 8;  // its one run, a resolver of the HTTP client
  static constexpr std::chrono::seconds kCeiling{60};
  static constexpr const char* kSaltPath = "/api/v1/auth/db-salt";

  void SetUp() override {
    SensitiveRepublish::SetUp();
    // The page registers the device before the salt is fetched (through the proxy: its own threads
    // are all there once it has answered).
    ASSERT_TRUE(call("register_device", {{"apiBaseUrl", proxy.base_url()}, {"authToken", staff().token}}).ok);
    owed = pending("u-owed", me());
    proxy.watch_in_flight("GET", kSaltPath, [](const std::string&) { return true; });
    proxy.hold("GET", kSaltPath, 100000);
  }
  void start_burst() {
    for (int i = 0; i < kStarts; ++i) spawn_sensitive_republish(pool(), me());
  }
  std::size_t salt_requests() const { return proxy.forwarded("GET", kSaltPath); }

  std::int64_t owed = 0;
  FaultProxy proxy{cloud.base_url()};
  ScopedEnv through{"CLOUD_PROXY_URL", proxy.base_url()};
};

TEST_F(RepublishBurst, OneRunAtATimeAndTheStartsDuringItMakeOneMore) {
  const int before = own_threads();
  spawn_sensitive_republish(pool(), me());
  ASSERT_TRUE(eventually([&] { return proxy.held() == 1; }, kCeiling)) << "held: " << proxy.held();
  start_burst();
  EXPECT_LE(own_threads(), before + kFewThreads) << "threads before the burst: " << before;

  proxy.clear_rules();
  proxy.release_held();
  ASSERT_TRUE(runtime::account_tasks().wait_idle(kCeiling));
  // The held run sent the owed member; the one run for every start during it found nothing left.
  EXPECT_EQ(salt_requests(), 2u);
  EXPECT_EQ(proxy.most_in_flight(), 1u);
  EXPECT_FALSE(mark(owed));
  EXPECT_EQ(parent_events().size(), 1u);
  EXPECT_LE(own_threads(), before + kFewThreads);
}

TEST_F(RepublishBurst, ALogoutBreaksTheHeldRunOffAndDropsTheStartsThatWaited) {
  start_burst();
  ASSERT_TRUE(eventually([&] { return proxy.held() == 1; }, kCeiling)) << "held: " << proxy.held();
  // The logout's stop: the run ends within its wait although the cloud never answered it.
  EXPECT_TRUE(runtime::account_tasks().cancel_and_join(runtime::kLogoutTaskWait));
  EXPECT_EQ(runtime::account_tasks().running(), 0u);
  EXPECT_EQ(mark(owed), "key_unavailable");

  proxy.clear_rules();
  proxy.release_held();
  ASSERT_TRUE(eventually([&] { return salt_requests() == 1; }, kCeiling));
  spawn_sensitive_republish(pool(), me());
  ASSERT_TRUE(runtime::account_tasks().wait_idle(kCeiling));
  EXPECT_EQ(salt_requests(), 2u);
  EXPECT_FALSE(mark(owed));
}

}  // namespace
}  // namespace corvalen::test
