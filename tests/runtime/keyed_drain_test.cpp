// Keyed drains, on threads of their own and on the worker pool alike: kicks of one key while it
// waits or is pushed leave as one more push with the last value, never two pushes of one key at
// once and never more pushes at once than lanes; a stop of the account's tasks ends the lanes
// before their next push and drops what waited, and the next kick starts them again; a push that
// throws frees its key and its lane.
#include "runtime/keyed_drain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;
using Drain = KeyedDrain<int, std::string>;

// What the pushes saw, with every push held until the test lets them go (or its task is stopped).
struct Pushes {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::pair<int, std::string>> seen;
  std::map<int, int> running_of_key;
  int running = 0;
  int most_at_once = 0;
  int most_of_one_key = 0;
  bool held = true;

  void push(int key, std::string value) {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    most_of_one_key = std::max(most_of_one_key, ++running_of_key[key]);
    seen.emplace_back(key, std::move(value));
    changed.notify_all();
    changed.wait(lock, current_stop_token(), [&] { return !held; });
    --running_of_key[key];
    --running;
  }
  void wait_for_running(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
  // The last value pushed for each key.
  std::map<int, std::string> last() {
    std::lock_guard lock(mutex);
    std::map<int, std::string> out;
    for (const auto& [key, value] : seen) out[key] = value;
    return out;
  }
};

std::unique_ptr<Drain> drain_of(Pushes& pushes, Drain::RunsOn runs_on, std::size_t lanes) {
  return std::make_unique<Drain>("测试推送", runs_on, lanes,
                                 [&](int key, std::string value) { pushes.push(key, std::move(value)); });
}

class KeyedDrainTest : public ::testing::TestWithParam<Drain::RunsOn> {
 protected:
  void TearDown() override { EXPECT_TRUE(account_tasks().wait_idle(10s)); }
};

TEST_P(KeyedDrainTest, ABurstPushesEachKeysLastValueWithinItsLanes) {
  Pushes pushes;
  auto drain = drain_of(pushes, GetParam(), 2);
  // Two keys are taken at once; everything after waits.
  drain->kick(1, "1-first");
  drain->kick(2, "2-first");
  pushes.wait_for_running(2);
  for (int i = 0; i < 100; ++i) drain->kick(i % 4, std::to_string(i % 4) + "-" + std::to_string(i));
  EXPECT_EQ(account_tasks().running(), 2u);
  pushes.release();
  ASSERT_TRUE(account_tasks().wait_idle(10s));

  EXPECT_EQ(pushes.last(), (std::map<int, std::string>{{0, "0-96"}, {1, "1-97"}, {2, "2-98"}, {3, "3-99"}}));
  // The two held pushes and one for each key of the burst.
  EXPECT_EQ(pushes.seen.size(), 6u);
  EXPECT_EQ(pushes.most_at_once, 2);
  EXPECT_EQ(pushes.most_of_one_key, 1);

  // Once the lanes have ended, a kick starts one again.
  drain->kick(5, "5-again");
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  EXPECT_EQ(pushes.seen.back(), (std::pair<int, std::string>{5, "5-again"}));
}

TEST_P(KeyedDrainTest, AStopEndsTheLanesAndDropsWhatWaited) {
  Pushes pushes;
  auto drain = drain_of(pushes, GetParam(), 1);
  drain->kick(1, "held");
  pushes.wait_for_running(1);
  drain->kick(1, "waited");
  drain->kick(2, "waited too");
  // The logout: the held push sees its stop and ends; what waited goes with the lane.
  EXPECT_TRUE(account_tasks().cancel_and_join(10s));
  EXPECT_EQ(pushes.seen, (std::vector<std::pair<int, std::string>>{{1, "held"}}));

  pushes.release();
  drain->kick(3, "next login");
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  EXPECT_EQ(pushes.seen, (std::vector<std::pair<int, std::string>>{{1, "held"}, {3, "next login"}}));
}

TEST_P(KeyedDrainTest, APushThatThrowsFreesItsKeyAndItsLane) {
  std::mutex mutex;
  std::vector<std::string> seen;
  Drain drain("测试推送", GetParam(), 1, [&](int, std::string value) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(value);
    }
    if (value == "throws") throw std::runtime_error("push failed");
  });
  drain.kick(1, "throws");
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  drain.kick(1, "after");
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"throws", "after"}));
}

INSTANTIATE_TEST_SUITE_P(RunsOn, KeyedDrainTest, ::testing::Values(Drain::RunsOn::OwnThread, Drain::RunsOn::WorkerPool),
                         [](const auto& info) { return info.param == Drain::RunsOn::OwnThread ? "OwnThread" : "WorkerPool"; });

}  // namespace
}  // namespace corvalen::runtime
