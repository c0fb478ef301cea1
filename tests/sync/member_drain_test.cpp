// Member writes on the first matchmaker's device (ServedTeam: her cloud traffic passes the proxy)
// reach the administrator through one drain. A burst under a slow relay keeps her process's thread
// count (one drain and its lanes wait on the relay, the writes only kick it) and every change arrives; 立即同步
// after a relay that accepted an upload and never answered, or over a lease that no drain holds,
// sends the whole queue with one press; a logout while the upload hangs stops the drain in time; a
// burst larger than one run of the drain leaves without a tick; with polling on, member uploads
// stay within the drain's lanes. Her polling is stopped, so that only the writes' kicks and the press send
// anything, but where a test starts it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "domain/pool.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "sync/sync_hooks/member_created.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using enum ServedTeam::Who;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr std::chrono::seconds kCeiling{90};
// Threads a process may gain besides its drains' lanes: a stand-in of a lent worker, a bridge
// connection, the member drain's own.
constexpr int kSlack = 8 + static_cast<int>(sync::kMemberDeliveryLanes);
constexpr const char* kUpload = "/api/sync/events";

json client_data(ServedTeam& team, int n) {
  return {{"matchmakerId", team.id(kFirst)},
          {"name", fmt::format("排空{}", n)},
          {"gender", n % 2 ? "female" : "male"},
          {"birthDate", "1993-04-18"},
          {"phone", fmt::format("1390000{:04}", n)},
          {"matchmakerNote", ""}};
}

// The status of each client the device lists, by name.
std::map<std::string, std::string> statuses(ServedTeam& team, ServedTeam::Who on) {
  std::map<std::string, std::string> out;
  auto page = team.device(on).ipc("get_members", {{"filter", json::object()}, {"page", 1}, {"pageSize", 500},
                                                  {"matchmakerId", team.id(on)}});
  if (!page.is_object() || !page["data"].is_array()) return out;
  for (const auto& m : page["data"]) out[m.value("name", "")] = m.value("status", "");
  return out;
}

std::int64_t queued(ServedTeam& team) {
  const json status = team.status(kFirst);
  return status["deferredEventsCount"].is_number_integer() ? status["deferredEventsCount"].get<std::int64_t>() : -1;
}

// A connection of the test's own to the first matchmaker's open account database.
db::Connection first_db(ServedTeam& team) {
  auto conn = db::Connection::open(user_db_path(team.device(kFirst).data_dir(), team.id(kFirst)));
  EXPECT_TRUE(conn) << conn.error();
  conn->set_busy_timeout_ms(5000);
  return std::move(*conn);
}

class MemberDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(team.settle(kCeiling)) << "the team did not come up quiet";
    team.stop_polling(kFirst);
  }

  // Adds the clients 0..n-1 on her device; their ids.
  std::vector<std::int64_t> add_clients(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto id = team.device(kFirst).ipc("add_member", {{"data", client_data(team, i)}});
      EXPECT_TRUE(id.is_number_integer()) << id.dump();
      ids.push_back(id.is_number_integer() ? id.get<std::int64_t>() : 0);
    }
    return ids;
  }

  // The manual sync as the page sends it: the bridge's status.
  int press_sync_now() {
    return team.device(kFirst).post("trigger_manual_sync", json{{"matchmakerId", team.id(kFirst)}}.dump()).status;
  }

  // Every one of the clients 0..n-1 reaches the administrator with `status`.
  void expect_administrator_holds(int n, const std::string& status) {
    std::map<std::string, std::string> seen;
    EXPECT_TRUE(eventually([&] {
      team.sync_now(kAdmin);
      seen = statuses(team, kAdmin);
      for (int i = 0; i < n; ++i) {
        auto it = seen.find(fmt::format("排空{}", i));
        if (it == seen.end() || it->second != status) return false;
      }
      return true;
    }, kCeiling)) << "the administrator lists " << seen.size() << " clients";
  }

  ServedTeam team;
};

TEST_F(MemberDrainTest, ABurstOfMemberWritesUnderASlowRelayKeepsTheThreadCountAndEveryChangeArrives) {
  constexpr int kClients = 100;
  const ChildProcess& process = team.device(kFirst).process();
  const int before = process.threads();
  ASSERT_GT(before, 0);
  // Every upload waits 8 s at the relay: each write's delivery would wait past the whole burst.
  team.proxy().delay("POST", kUpload, std::chrono::seconds(8), 100000);
  const std::size_t uploads = team.proxy().forwarded("POST", kUpload);

  // 200 writes: each client added, then its status changed.
  const std::vector<std::int64_t> ids = add_clients(kClients);
  for (std::int64_t id : ids) {
    auto changed = team.device(kFirst).ipc("update_member_status", {{"id", id}, {"status", "暂停"}});
    EXPECT_TRUE(changed.is_null()) << changed.dump();
  }
  const int during = process.threads();
  EXPECT_LE(during, before + kSlack) << "threads before the burst: " << before << ", after it: " << during;
  // The slow relay still answers: the drain is at work, one upload after another.
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", kUpload) > uploads; }, kCeiling))
      << "nothing was sent";
  EXPECT_GT(queued(team), 0) << "the burst was not waiting on the relay";

  team.proxy().clear_rules();
  expect_administrator_holds(kClients, "暂停");
  EXPECT_TRUE(eventually([&] { return queued(team) == 0; }, kCeiling)) << "still queued: " << queued(team);
  EXPECT_LE(process.threads(), before + kSlack);
}

// More writes than one run of the drain takes (200 claims) queue up behind uploads the relay holds;
// once it answers, every one of them leaves with no polling tick to send the rest (one run took 10
// of them with the held ones, the next 200, and 50 were left to a tick).
TEST_F(MemberDrainTest, ABurstOfMoreThanOneRunsWorthLeavesWithoutATick) {
  constexpr int kClients = 260;
  team.proxy().hold("POST", kUpload, 100000);
  add_clients(1);
  ASSERT_TRUE(eventually([&] { return team.proxy().held() == 1; }, kCeiling)) << "no upload reached the relay";
  for (int i = 1; i < kClients; ++i) {
    auto id = team.device(kFirst).ipc("add_member", {{"data", client_data(team, i)}});
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
  }
  ASSERT_EQ(queued(team), kClients);

  team.proxy().clear_rules();
  team.proxy().release_held();
  EXPECT_TRUE(eventually([&] { return queued(team) == 0; }, kCeiling)) << "still queued: " << queued(team);
  expect_administrator_holds(kClients, "待审核");
}

// With her polling on, its ticks kick the member drain instead of sending member rows beside it:
// her member uploads at once are several, and never more than the drain's lanes (her timeline
// entries have a drain of their own).
TEST_F(MemberDrainTest, WithPollingOnMemberUploadsStayWithinTheDrainsLanes) {
  constexpr int kClients = 40;
  team.proxy().watch_in_flight("POST", kUpload, [](const std::string& body) {
    auto upload = json::parse(body, nullptr, false);
    return upload.is_object() && !upload.value("event_id", "").starts_with("actlog-");
  });
  // Each upload takes a while, so the queue stands long enough for ticks to meet it.
  team.proxy().delay("POST", kUpload, std::chrono::milliseconds(300), 100000);
  add_clients(kClients);
  ASSERT_GT(queued(team), 0) << "the burst did not wait on the relay";
  // Each start runs a tick at once.
  for (int i = 0; i < 3; ++i) {
    team.start_polling(kFirst);
    team.stop_polling(kFirst);
  }
  team.start_polling(kFirst);
  EXPECT_TRUE(eventually([&] { return queued(team) == 0; }, kCeiling)) << "still queued: " << queued(team);
  EXPECT_GT(team.proxy().most_in_flight(), 1u);
  EXPECT_LE(team.proxy().most_in_flight(), sync::kMemberDeliveryLanes);
  team.proxy().clear_rules();
  expect_administrator_holds(kClients, "待审核");
}

TEST_F(MemberDrainTest, OnePressAfterARelayThatNeverAnsweredSendsTheWholeQueue) {
  // The relay takes every upload and answers none: the drain's first upload hangs with its lease.
  team.proxy().hold("POST", kUpload, 100000);
  add_clients(3);
  ASSERT_TRUE(eventually([&] { return team.proxy().held() >= 1; }, kCeiling)) << "no upload reached the relay";
  ASSERT_EQ(queued(team), 3);

  // The relay heals; the upload it took stays unanswered. One press, and nothing else sends.
  team.proxy().clear_rules();
  ASSERT_EQ(press_sync_now(), 200);
  EXPECT_TRUE(eventually([&] { return queued(team) == 0; }, kCeiling)) << "still queued: " << queued(team);
  expect_administrator_holds(3, "待审核");
  team.proxy().release_held();
}

// A logout while the drain's upload hangs breaks the upload off and joins the drain within the
// logout's wait; the row stays queued, and the next login's polling sends it with the rest.
TEST_F(MemberDrainTest, ALogoutWhileTheRelayNeverAnswersStopsTheDrainInTimeAndTheNextLoginSendsTheRest) {
  team.proxy().hold("POST", kUpload, 100000);
  add_clients(3);
  ASSERT_TRUE(eventually([&] { return team.proxy().held() >= 1; }, kCeiling)) << "no upload reached the relay";
  team.proxy().clear_rules();
  team.log_out_and_in(kFirst);
  EXPECT_EQ(team.device(kFirst).process().stdout_text().find("[Runtime] 后台任务未按时结束"), std::string::npos)
      << "a task outlived the logout's wait";
  expect_administrator_holds(3, "待审核");
  team.proxy().release_held();
}

TEST_F(MemberDrainTest, OnePressSendsARowWhoseLeaseNoDrainHolds) {
  // One upload is cut off: the row waits for its retry time.
  team.proxy().cut("POST", kUpload, 1);
  add_clients(1);
  auto conn = first_db(team);
  ASSERT_TRUE(eventually([&] {
    return conn.query_int("SELECT COUNT(*) FROM sync_deferred_events WHERE attempts > 0 AND claimed_at IS NULL")
               ->value_or(0) == 1;
  }, kCeiling)) << "the cut upload was not recorded";
  // A lease taken in this run of the program by a drain that is gone (it could not free it).
  ASSERT_TRUE(conn.execute("UPDATE sync_deferred_events SET claimed_at = datetime('now','localtime')"));

  ASSERT_EQ(press_sync_now(), 200);
  EXPECT_EQ(queued(team), 0);
  expect_administrator_holds(1, "待审核");
}

}  // namespace
}  // namespace corvalen::test
