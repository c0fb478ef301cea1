// Owned background work: a shutdown asks every task to stop and joins it, within a bounded wait
// that names what overstays; nothing starts while it runs; a runtime pause ends at the stop.
#include "runtime/task_owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "runtime/worker_pool.hpp"
#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate that the test opens; a task waits on it (it does not listen for the stop).
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
};

TEST(TaskOwner, ShutdownStopsEveryTaskAndJoinsItBeforeItReturns) {
  TaskOwner owner("测试");
  std::atomic<int> ended{0};
  std::latch started(3);
  // One listens to its token, one to cancel_requested(), one sits in a long runtime pause.
  owner.spawn("token", [&](std::stop_token stop) {
    started.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  });
  owner.spawn("flag", [&] {
    started.count_down();
    while (!cancel_requested()) std::this_thread::sleep_for(1ms);
    ++ended;
  });
  std::atomic<bool> pause_ran_out{true};
  owner.spawn("pause", [&] {
    started.count_down();
    pause_ran_out = pause(30s);
    ++ended;
  });
  started.wait();
  EXPECT_EQ(owner.running(), 3u);

  const auto begun = Clock::now();
  EXPECT_TRUE(owner.cancel_and_join(10s));
  EXPECT_LT(Clock::now() - begun, 2s) << "the pause of 30 s did not end at the stop";
  EXPECT_EQ(ended.load(), 3);  // all three had ended when the shutdown returned
  EXPECT_FALSE(pause_ran_out.load());
  EXPECT_EQ(owner.running(), 0u);

  // The owner takes tasks again after a logout; a pause outside any owned task runs its length.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(owner.spawn("next login", [&] { ran = pause(20ms); }));
  EXPECT_TRUE(owner.wait_idle(10s));
  EXPECT_TRUE(ran.load());
}

TEST(TaskOwner, ATaskThatOverstaysIsNamedAndTheWaitStaysBounded) {
  log::Capture logs;
  TaskOwner owner("测试");
  Gate gate;
  std::atomic<bool> ended{false};
  owner.spawn("stubborn", [&] {
    gate.wait();
    ended = true;
  });
  const auto begun = Clock::now();
  EXPECT_FALSE(owner.cancel_and_join(100ms));
  EXPECT_LT(Clock::now() - begun, 2s);
  EXPECT_TRUE(logs.contains("[Runtime] 后台任务未按时结束: stubborn（测试，等待 100 ms）"));
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(owner.running(), 1u);  // still owned: a later shutdown joins it

  gate.release();
  EXPECT_TRUE(owner.close(10s));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(owner.spawn("after exit", [] {}));
}

TEST(TaskOwner, NothingStartsWhileAShutdownWaits) {
  TaskOwner owner("测试");
  Gate gate;
  std::atomic<bool> stop_seen{false};
  owner.spawn("holds the shutdown", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stop_seen = true;
    gate.wait();
  });
  std::thread shutting([&] { owner.cancel_and_join(10s); });
  ASSERT_TRUE(test::eventually([&] { return stop_seen.load(); }));
  std::atomic<bool> late_ran{false};
  EXPECT_FALSE(owner.spawn("late", [&] { late_ran = true; }));
  gate.release();
  shutting.join();
  EXPECT_FALSE(late_ran.load());
  EXPECT_TRUE(owner.spawn("after", [&] { late_ran = true; }));
  EXPECT_TRUE(owner.wait_idle(10s));
  EXPECT_TRUE(late_ran.load());
}

TEST(TaskOwner, AShutdownFromInsideATaskDoesNotWaitForItself) {
  TaskOwner owner("测试");
  std::atomic<bool> returned{false};
  owner.spawn("logout from a task", [&] { returned = owner.cancel_and_join(10s); });
  EXPECT_TRUE(owner.wait_idle(10s));
  EXPECT_TRUE(returned.load());
}

TEST(TaskOwner, AThrowingTaskIsLoggedAndCountsAsEnded) {
  log::Capture logs;
  TaskOwner owner("测试");
  owner.spawn("throws", [] { throw std::runtime_error("托管上传失败"); });
  EXPECT_TRUE(owner.wait_idle(10s));
  EXPECT_TRUE(logs.contains("[Runtime] 后台任务异常终止: 托管上传失败"));
  EXPECT_EQ(owner.running(), 0u);
}

// The end of the process never hangs on a task: the owner lets it go after its exit wait, and
// the task still finishes safely afterwards (it keeps what it reports to alive).
TEST(TaskOwner, DestroyingTheOwnerLetsAnOverstayingTaskGoAfterItsWait) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto begun = Clock::now();
  {
    TaskOwner owner("测试", 50ms);
    owner.spawn("stubborn", [gate, ended] {
      gate->wait();
      *ended = true;
    });
  }
  EXPECT_LT(Clock::now() - begun, 2s);
  gate->release();
  EXPECT_TRUE(test::eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace corvalen::runtime
