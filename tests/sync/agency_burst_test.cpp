// A busy agency's bursts of writes reach the colleagues who hold the clients: three
// `corvalen --serve` devices (ServedTeam) with their polling running as the page leaves it, and
// hundreds of writes (edits, status changes, service records, new clients; more events than one
// pull round takes) made through the bridge by several writers at once on a matchmaker's device.
// Nobody presses 立即同步: the devices are left to their own polling and drains, and the tests wait
// until the administrator's device holds what was written, then check that it holds every write
// once with the last of each client standing, that nothing waits to leave or to be applied, that
// the relay holds nothing unprocessed for her, and that her dashboard counts what her rows hold.
// How soon it arrives against the polling period is bench_burst_arrival's.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/agency_burst.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
constexpr Who kSecond = ServedTeam::kSecond;

// A burst arrives through the polling loops alone: a pull every 30 s, one more at once after a
// round that stopped at its envelope limit, and an upload that failed tried again after its back-off
// (48 to 72 s after a first failure) by the next tick's drain.
constexpr std::chrono::seconds kArrivalCeiling{200};

::testing::AssertionResult arrives(ServedTeam& team, Who on, const BurstOutcome& burst) {
  const std::int64_t want = expected_writes(burst);
  std::int64_t held = -1;
  if (!eventually([&] { return (held = writes_held(team, on, burst)) == want; }, kArrivalCeiling))
    return ::testing::AssertionFailure() << ServedTeam::label(on) << " holds " << held << " of the " << want
                                         << " writes of " << burst.tag;
  return holds_burst(team, on, burst);
}

// Nothing waits to leave or to be applied on any device, and the relay holds nothing unprocessed
// for anyone, with the devices polling on their own.
::testing::AssertionResult nothing_left(ServedTeam& team) {
  json last;
  for (Who who : ServedTeam::kEveryone) {
    if (!eventually([&] { return ServedTeam::quiet(last = team.status(who)); }, kArrivalCeiling))
      return ::testing::AssertionFailure() << ServedTeam::label(who) << " is not quiet: " << last.dump();
    std::int64_t left = -1;
    if (!eventually([&] { return (left = unprocessed_on_relay(team, who)) == 0; }, kArrivalCeiling))
      return ::testing::AssertionFailure() << "the relay holds " << left << " unprocessed envelopes for "
                                           << ServedTeam::label(who);
  }
  return ::testing::AssertionSuccess();
}

void expect_all_answered(const BurstOutcome& burst) {
  EXPECT_TRUE(burst.refusals.empty()) << burst.refusals.size() << " writes refused, the first: " << burst.refusals.front();
}

TEST(AgencyBurst, AMatchmakersBurstReachesTheAdministratorOnceEachInOrderWhileSheRestarts) {
  ServedTeam team;
  const auto clients = burst_clients(team, kFirst, 8, "甲");
  ASSERT_EQ(clients.size(), 8u);
  const int threads_before = team.device(kFirst).process().threads();

  // 800 writes by four writers as fast as her device answers, each event going to the
  // administrator, whose device is killed and started again halfway through.
  bool restarted = false;
  const BurstOutcome burst =
      write_burst(team, kFirst, clients, "甲", 0, 800, 4, {}, [&](int answered) {
        if (restarted || answered < 400) return;
        restarted = true;
        team.kill_and_restart(kAdmin);
      });
  expect_all_answered(burst);
  EXPECT_TRUE(restarted) << "the administrator's device was not restarted during the burst";
  EXPECT_TRUE(arrives(team, kAdmin, burst));
  EXPECT_TRUE(nothing_left(team));
  EXPECT_TRUE(dashboard_agrees(team));
  EXPECT_EQ(count_on(team, kSecond, "SELECT COUNT(*) FROM members WHERE name LIKE '甲%'"), 0)
      << "the other matchmaker's device holds the first one's clients";

  // A second burst on the same clients: the last writes stand, and her device is left with no more
  // threads than after the first (the bridge keeps four of the threads a burst made it start, and
  // ends the others after a minute without requests).
  const int threads_after_first = team.device(kFirst).process().threads();
  const BurstOutcome again = write_burst(team, kFirst, clients, "甲", 800, 200, 4);
  expect_all_answered(again);
  BurstOutcome both = burst;
  both.add(again);
  EXPECT_TRUE(arrives(team, kAdmin, both));
  EXPECT_TRUE(nothing_left(team));
  int threads = -1;
  EXPECT_TRUE(eventually([&] { return (threads = team.device(kFirst).process().threads()) <= threads_after_first; },
                         std::chrono::seconds(150)))
      << "her device has " << threads << " threads after the second burst, " << threads_after_first
      << " after the first and " << threads_before << " before them";
}

TEST(AgencyBurst, ABurstThroughASlowAndFailingCloudArrivesWhole) {
  ServedTeam team;
  const auto clients = burst_clients(team, kFirst, 6, "乙");
  ASSERT_EQ(clients.size(), 6u);
  // During the burst her uploads first crawl, then a run of them breaks off in transit; her
  // writes are answered all the same, and the broken-off ones go again after their back-off.
  team.proxy().delay("POST", "/api/sync/events", std::chrono::milliseconds(300), 40);
  team.proxy().cut("POST", "/api/sync/events", 15);
  // Fewer writes than one pull round takes: crossing a round is the first test's; here it is the
  // slow and then broken uploads, whose back-off (48 to 72 s) this test waits out.
  const BurstOutcome burst = write_burst(team, kFirst, clients, "乙", 0, 300, 3);
  expect_all_answered(burst);
  EXPECT_TRUE(arrives(team, kAdmin, burst));
  EXPECT_TRUE(nothing_left(team));
  EXPECT_TRUE(dashboard_agrees(team));
}

TEST(AgencyBurst, TwoMatchmakersBurstAtOnceAndTheFirstIsKilledBetweenHerTwoHalves) {
  ServedTeam team;
  const auto hers = burst_clients(team, kFirst, 6, "丙");
  const auto his = burst_clients(team, kSecond, 6, "丁");
  ASSERT_EQ(hers.size(), 6u);
  ASSERT_EQ(his.size(), 6u);

  BurstOutcome second;
  std::thread other([&] { second = write_burst(team, kSecond, his, "丁", 0, 600, 3); });
  BurstOutcome first = write_burst(team, kFirst, hers, "丙", 0, 300, 3);
  // Killed right after her last answer, with most of her queue still to go (and some of it leased
  // by the drain she was running).
  team.kill_and_restart(kFirst);
  first.add(write_burst(team, kFirst, hers, "丙", 300, 300, 3));
  other.join();
  expect_all_answered(first);
  expect_all_answered(second);

  EXPECT_TRUE(arrives(team, kAdmin, first));
  EXPECT_TRUE(arrives(team, kAdmin, second));
  EXPECT_TRUE(nothing_left(team));
  EXPECT_TRUE(dashboard_agrees(team));
  EXPECT_EQ(count_on(team, kSecond, "SELECT COUNT(*) FROM members WHERE name LIKE '丙%'"), 0);
  EXPECT_EQ(count_on(team, kFirst, "SELECT COUNT(*) FROM members WHERE name LIKE '丁%'"), 0);
}

}  // namespace
}  // namespace corvalen::test

