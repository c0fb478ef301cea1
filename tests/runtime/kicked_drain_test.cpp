// Kicked drains, on a thread of their own and on the worker pool alike: kicks during a pass make
// one more pass whose target holds every one of them, never two passes at once; a stop of the
// account's tasks ends the drain between passes and drops what was pending, and the next kick
// starts it again; a drain whose work lives only in its target finishes that target instead, also
// one kicked while the stop is under way; a caller waits for the pass that serves its kick.
#include "runtime/kicked_drain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;
using Target = std::set<int>;
using Drain = KickedDrain<Target>;

// What the passes saw, and a hold on the first one until the test lets it go (or its task is
// stopped).
struct Passes {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<Target> seen;
  int running = 0;
  int most_at_once = 0;
  bool released = false;

  void pass(Target target) {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    seen.push_back(std::move(target));
    changed.notify_all();
    if (seen.size() == 1) changed.wait(lock, current_stop_token(), [&] { return released; });
    --running;
  }
  void wait_for_passes(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

std::unique_ptr<Drain> drain_of(Passes& passes, Drain::RunsOn runs_on,
                                Drain::OnStop on_stop = Drain::OnStop::DropPending) {
  return std::make_unique<Drain>(
      "测试排空", runs_on, [&](Target t) { passes.pass(std::move(t)); },
      [](Target& pending, Target&& kicked) { pending.insert(kicked.begin(), kicked.end()); }, on_stop);
}

class KickedDrainTest : public ::testing::TestWithParam<Drain::RunsOn> {
 protected:
  void TearDown() override { EXPECT_TRUE(account_tasks().wait_idle(10s)); }
};

TEST_P(KickedDrainTest, KicksDuringAPassMakeOneMorePassWithEveryTargetAndNeverTwoAtOnce) {
  Passes passes;
  auto drain = drain_of(passes, GetParam());
  drain->kick({1});
  passes.wait_for_passes(1);
  for (int i = 2; i <= 4; ++i) drain->kick({i});
  passes.release();
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  EXPECT_EQ(passes.seen, (std::vector<Target>{{1}, {2, 3, 4}}));
  EXPECT_EQ(passes.most_at_once, 1);

  // Once it has ended, a kick starts it again.
  drain->kick({5});
  passes.wait_for_passes(3);
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  EXPECT_EQ(passes.seen.back(), Target{5});
}

TEST_P(KickedDrainTest, AStopEndsTheDrainBetweenPassesAndDropsWhatWasPending) {
  Passes passes;
  auto drain = drain_of(passes, GetParam());
  drain->kick({1});
  passes.wait_for_passes(1);
  drain->kick({2});
  // The logout: the held pass sees its stop and ends; the pending kick goes with the drain.
  EXPECT_TRUE(account_tasks().cancel_and_join(10s));
  EXPECT_EQ(passes.seen, std::vector<Target>{{1}});

  drain->kick({3});
  passes.wait_for_passes(2);
  ASSERT_TRUE(account_tasks().wait_idle(10s));
  EXPECT_EQ(passes.seen, (std::vector<Target>{{1}, {3}}));
}

TEST_P(KickedDrainTest, ADrainThatFinishesOnAStopDoesWhatWasPendingAndWhatIsKickedWhileItStops) {
  Passes passes;
  auto drain = drain_of(passes, GetParam(), Drain::OnStop::FinishPending);
  drain->kick({1});
  passes.wait_for_passes(1);
  drain->kick({2});
  EXPECT_TRUE(account_tasks().cancel_and_join(10s));
  EXPECT_EQ(passes.seen, (std::vector<Target>{{1}, {2}}));

  // A kick while the logout waits for another task (so no new task is admitted): its pass runs on
  // the kicking thread before the kick returns.
  std::mutex m;
  std::condition_variable_any cv;
  bool stop_seen = false;
  bool let_end = false;
  ASSERT_TRUE(account_tasks().spawn("持有", [&](std::stop_token stop) {
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    stop_seen = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_end; });
  }));
  std::thread logout([] { EXPECT_TRUE(account_tasks().cancel_and_join(10s)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop_seen; });
  }
  drain->kick({3});
  EXPECT_EQ(passes.seen, (std::vector<Target>{{1}, {2}, {3}}));
  {
    std::lock_guard lock(m);
    let_end = true;
  }
  cv.notify_all();
  logout.join();
}

// A caller waits for the pass that serves its kick: not for the one running when it kicked; and a
// kick a stop dropped does not keep it waiting.
TEST_P(KickedDrainTest, AWaitForAKickEndsWithThePassThatServesItOrWithTheDrain) {
  Passes passes;
  auto drain = drain_of(passes, GetParam());
  const auto first = drain->kick({1});
  passes.wait_for_passes(1);
  const auto second = drain->kick({2});
  EXPECT_NE(first, second);
  EXPECT_FALSE(drain->wait_served(first, 0ms));
  passes.release();
  EXPECT_TRUE(drain->wait_served(second, 10s));
  EXPECT_EQ(passes.seen, (std::vector<Target>{{1}, {2}}));
  ASSERT_TRUE(account_tasks().wait_idle(10s));

  Passes held;
  auto stopped = drain_of(held, GetParam());
  stopped->kick({1});
  held.wait_for_passes(1);
  const auto dropped = stopped->kick({2});
  std::thread logout([] { EXPECT_TRUE(account_tasks().cancel_and_join(10s)); });
  EXPECT_TRUE(stopped->wait_served(dropped, 10s));
  logout.join();
  EXPECT_EQ(held.seen, std::vector<Target>{{1}});
}

INSTANTIATE_TEST_SUITE_P(RunsOn, KickedDrainTest, ::testing::Values(Drain::RunsOn::OwnThread, Drain::RunsOn::WorkerPool),
                         [](const auto& info) { return info.param == Drain::RunsOn::OwnThread ? "OwnThread" : "WorkerPool"; });

}  // namespace
}  // namespace corvalen::runtime
