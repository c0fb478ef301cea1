// Ordered lanes: items of several keys are worked side by side, never more at once than lanes and
// never two of one key at once, each key's items in the order they were handed, and the caller
// waits while the window is full; a stop of the account's tasks ends the lanes after the items they
// work on and drops the rest; with one lane everything runs on the caller's thread.
#include "runtime/ordered_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;

// A lane's state: how many items it worked.
struct Lane {
  int items = 0;
};

// What the lanes worked, with every item held until the test lets them go (or its task stops).
struct Works {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<std::string, std::vector<int>> order;  // by key, the items as they began
  std::map<std::string, int> running_of_key;
  int running = 0;
  int most_at_once = 0;
  int most_of_one_key = 0;
  int begun = 0;
  bool held = true;

  void work(const std::string& key, int item) {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    most_of_one_key = std::max(most_of_one_key, ++running_of_key[key]);
    order[key].push_back(item);
    ++begun;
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
};

using Lanes = OrderedLanes<std::string, int, Lane>;

class OrderedLanesTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(account_tasks().wait_idle(10s)); }
};

TEST_F(OrderedLanesTest, KeysGoSideBySideWithinTheLanesAndEachKeysItemsInTheirOrder) {
  Works works;
  Lanes lanes("测试车道", 3, 12, [&](int& item, Lane& lane) {
    ++lane.items;
    works.work("k" + std::to_string(item % 5), item);
  });
  // Five keys, three lanes: three lanes are started and take an item each; the rest wait.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(lanes.hand("k" + std::to_string(i % 5), i));
  works.wait_for_running(3);
  EXPECT_EQ(account_tasks().running(), 3u);
  // The window is full: each later hand returns only once an item is done.
  std::thread more([&] {
    for (int i = 12; i < 40; ++i) {
      EXPECT_TRUE(lanes.hand("k" + std::to_string(i % 5), i));
      EXPECT_LE(static_cast<std::uint64_t>(i + 1) - lanes.done(), 12u) << "more than the window handed and not done";
    }
  });
  EXPECT_EQ(lanes.done(), 0u);
  works.release();
  more.join();
  lanes.finish();

  EXPECT_EQ(lanes.done(), 40u);
  EXPECT_TRUE(lanes.idle());
  EXPECT_EQ(works.most_at_once, 3);
  EXPECT_EQ(works.most_of_one_key, 1);
  for (int k = 0; k < 5; ++k) {
    std::vector<int> want;
    for (int i = k; i < 40; i += 5) want.push_back(i);
    EXPECT_EQ(works.order["k" + std::to_string(k)], want) << "key k" << k;
  }
}

TEST_F(OrderedLanesTest, OneKeyIsOneLaneAtATimeHoweverManyAreFree) {
  Works works;
  Lanes lanes("测试车道", 4, 16, [&](int& item, Lane&) { works.work("only", item); });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lanes.hand("only", i));
  works.wait_for_running(1);
  EXPECT_EQ(account_tasks().running(), 1u);
  works.release();
  lanes.finish();
  EXPECT_EQ(works.most_at_once, 1);
  EXPECT_EQ(works.order["only"], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(OrderedLanesTest, WaitingForAnItemDoneWakesOnTheFirstOne) {
  Works works;
  Lanes lanes("测试车道", 2, 8, [&](int& item, Lane&) { works.work("k" + std::to_string(item), item); });
  ASSERT_TRUE(lanes.hand("k0", 0));
  ASSERT_TRUE(lanes.hand("k1", 1));
  works.wait_for_running(2);
  const auto seen = lanes.done();
  std::thread waiter([&] { lanes.wait_done_past(seen); });
  works.release();
  waiter.join();
  EXPECT_GT(lanes.done(), seen);
  lanes.finish();
  EXPECT_TRUE(lanes.idle());
}

TEST_F(OrderedLanesTest, AStopOfTheAccountsTasksEndsTheLanesAndDropsWhatWaited) {
  Works works;
  Lanes lanes("测试车道", 2, 10, [&](int& item, Lane&) { works.work("k" + std::to_string(item % 2), item); });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lanes.hand("k" + std::to_string(i % 2), i));
  works.wait_for_running(2);
  // The logout: the two held items see their stop and end; the four that waited are dropped.
  EXPECT_TRUE(account_tasks().cancel_and_join(10s));
  lanes.finish();
  EXPECT_TRUE(lanes.stopped());
  {
    std::lock_guard lock(works.mutex);
    EXPECT_EQ(works.begun, 2);
  }
  EXPECT_EQ(lanes.done(), 6u);
  EXPECT_FALSE(lanes.hand("k0", 6));
  works.release();
}

TEST_F(OrderedLanesTest, OneLaneWorksEachItemOnTheCallersThreadAsItIsHanded) {
  std::vector<std::thread::id> threads;
  int items_of_lane = 0;
  Lanes lanes("测试车道", 1, 1, [&](int&, Lane& lane) {
    threads.push_back(std::this_thread::get_id());
    items_of_lane = ++lane.items;
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(lanes.hand("k" + std::to_string(i), i));
    EXPECT_EQ(lanes.done(), static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_EQ(items_of_lane, 5);
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [](auto id) { return id == std::this_thread::get_id(); }));
  EXPECT_EQ(account_tasks().running(), 0u);
}

}  // namespace
}  // namespace corvalen::runtime
