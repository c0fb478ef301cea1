// Bursts of timeline writes on the first matchmaker's device (ServedTeam: its cloud traffic passes
// the proxy), on her client. While every upload waits in the proxy her process keeps its thread
// count (one drain waits on the relay, the other writes only kick it); a logout while uploads are
// slow stops the drain in time. Either way every entry reaches the administrator, each once. The
// first test stops her polling, whose ticks kick the drain too, so only the writes' kicks are left
// to bring the last entries out.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/served_team.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using enum ServedTeam::Who;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr std::chrono::seconds kCeiling{60};
constexpr int kWrites = 60;
// Threads a process may gain besides the drain: a stand-in of a lent worker, a bridge connection.
constexpr int kSlack = 8;
constexpr const char* kUpload = "/api/sync/events";

// How many times each "burst N" entry shows in the device's timeline of the client.
std::map<std::string, int> burst_entries(ServedTeam& team, ServedTeam::Who on, std::int64_t member_id) {
  std::map<std::string, int> seen;
  auto timeline = team.device(on).ipc("get_entity_timeline",
                                      {{"entityType", "member"}, {"entityId", member_id}, {"limit", 500}});
  if (!timeline.is_array()) return seen;
  for (const auto& entry : timeline)
    if (entry["content"].is_string() && entry["content"].get<std::string>().starts_with("burst ")) ++seen[entry["content"]];
  return seen;
}

// The first matchmaker's client, on her device and (once it arrived) on the administrator's.
class TimelineDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string uid = team.add_client(kFirst, kFirst,
                                            {{"name", "时间线客户"},
                                             {"gender", "female"},
                                             {"birthDate", "1994-03-14"},
                                             {"height", 163},
                                             {"phone", "13700001234"},
                                             {"wechat", "wx_timeline"},
                                             {"matchmakerNote", ""}});
    ASSERT_FALSE(uid.empty());
    ASSERT_TRUE(eventually([&] {
      team.sync_now(kAdmin);
      return (on_admin = team.member_id(kAdmin, uid)) != 0;
    }, kCeiling)) << "the client never reached the administrator";
    here = team.member_id(kFirst, uid);
    ASSERT_NE(here, 0);
  }

  void write_burst() {
    for (int i = 0; i < kWrites; ++i) {
      auto id = team.device(kFirst).ipc("add_activity_log", {{"entityType", "member"},
                                                             {"entityId", here},
                                                             {"actionType", "添加记录"},
                                                             {"content", fmt::format("burst {}", i)}});
      ASSERT_TRUE(id.is_number_integer()) << id.dump();
    }
  }

  // Every entry of the burst reaches the administrator, each once.
  void expect_every_entry_arrives_once() {
    std::map<std::string, int> arrived;
    EXPECT_TRUE(eventually([&] {
      team.sync_now(kAdmin);
      arrived = burst_entries(team, kAdmin, on_admin);
      return arrived.size() == static_cast<std::size_t>(kWrites);
    }, kCeiling)) << "entries on the administrator's device: " << arrived.size() << " of " << kWrites;
    for (const auto& [content, times] : arrived) EXPECT_EQ(times, 1) << content;
  }

  ServedTeam team;
  std::int64_t on_admin = 0;
  std::int64_t here = 0;
};

TEST_F(TimelineDrainTest, ABurstOfWritesKeepsTheThreadCountAndEveryEntryArrivesOnce) {
  const ChildProcess& process = team.device(kFirst).process();
  team.stop_polling(kFirst);
  team.proxy().hold("POST", kUpload, 100000);
  const int before = process.threads();
  ASSERT_GT(before, 0);
  write_burst();
  // A drain is at the relay and waits; whatever else the writes started is running by now.
  ASSERT_TRUE(eventually([&] { return team.proxy().held() >= 1; }, kCeiling)) << "no entry was sent";
  const int during = process.threads();
  EXPECT_LE(during, before + kSlack) << "threads before the burst: " << before << ", with its uploads waiting: "
                                     << during;

  team.proxy().clear_rules();
  team.proxy().release_held();
  expect_every_entry_arrives_once();
  EXPECT_LE(process.threads(), before + kSlack);
}

// A logout in the middle of the drain (every upload slowed down) stops it between entries within
// the logout's wait for the account's tasks; the next login's drain sends the rest.
TEST_F(TimelineDrainTest, ALogoutStopsTheDrainAndTheNextLoginSendsTheRest) {
  team.proxy().delay("POST", kUpload, std::chrono::milliseconds(300), 100000);
  const std::size_t uploads = team.proxy().forwarded("POST", kUpload);
  write_burst();
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", kUpload) > uploads; }, kCeiling))
      << "no entry was sent";
  team.log_out_and_in(kFirst);
  EXPECT_EQ(team.device(kFirst).process().stdout_text().find("[Runtime] 后台任务未按时结束"), std::string::npos)
      << "a task outlived the logout's wait";
  team.proxy().clear_rules();
  expect_every_entry_arrives_once();
}

}  // namespace
}  // namespace corvalen::test
