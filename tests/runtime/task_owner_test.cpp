// Owned background work: a shutdown asks every task to stop and joins it, within a bounded wait
// that names what overstays; nothing starts while it runs; a runtime pause ends at the stop, on a
// task's own thread and in a job posted to the pool.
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
#include "support/busy_workers.hpp"
#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;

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
    test::eventually([] { return cancel_requested(); }, 60s);
    ++ended;
  });
  std::atomic<bool> pause_ran_out{true};
  owner.spawn("pause", [&] {
    started.count_down();
    pause_ran_out = pause(30s);
    ++ended;
  });
  // A job posted to the pool pauses with its worker lent back, and ends at the stop all the same.
  std::latch job_started(1);
  std::atomic<bool> job_pause_ran_out{true};
  owner.post("pooled pause", [&] {
    job_started.count_down();
    job_pause_ran_out = pause(30s);
    ++ended;
  });
  started.wait();
  job_started.wait();
  EXPECT_EQ(owner.running(), 4u);

  EXPECT_TRUE(owner.cancel_and_join(20s));  // within the 30 s pauses: they ended at the stop
  EXPECT_EQ(ended.load(), 4);  // all four had ended when the shutdown returned
  EXPECT_FALSE(pause_ran_out.load());
  EXPECT_FALSE(job_pause_ran_out.load());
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
  EXPECT_FALSE(owner.cancel_and_join(100ms));  // returned, though the task never ends by itself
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
    test::eventually([&] { return stop.stop_requested(); }, 60s);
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
  {
    TaskOwner owner("测试", 50ms);
    owner.spawn("stubborn", [gate, ended] {
      gate->wait();
      *ended = true;
    });
  }  // the destructor returned while the task still waits on the gate
  EXPECT_FALSE(ended->load());
  gate->release();
  EXPECT_TRUE(test::eventually([&] { return ended->load(); }));
}

// A short job of the account runs on the pool, counts as running until it ends, and a shutdown
// waits for it; a job that no worker has taken up yet (every worker busy) is run by the shutdown
// itself, so it is done when the shutdown returns.
TEST(TaskOwner, AShutdownWaitsForPostedJobsAndRunsThoseStillQueued) {
  TaskOwner owner("测试");
  Gate running_gate;
  std::latch running_started(1);
  std::atomic<bool> running_done{false};
  ASSERT_TRUE(owner.post("running", [&] {
    running_started.count_down();
    running_gate.wait();
    running_done = true;
  }));
  running_started.wait();
  EXPECT_EQ(owner.running(), 1u);

  // Every worker of the pool busy: the next job stays in the queue.
  test::BusyWorkers busy(global_pool().size() - 1);
  std::atomic<std::thread::id> queued_ran_on{};
  std::atomic<bool> queued_saw_stop{false};
  ASSERT_TRUE(owner.post("queued", [&] {
    queued_ran_on = std::this_thread::get_id();
    queued_saw_stop = cancel_requested();
  }));
  EXPECT_EQ(owner.running(), 2u);

  std::atomic<bool> joined{false};
  std::thread shutting([&] {
    joined = owner.cancel_and_join(60s);
    // The queued job was run by the shutdown's own thread.
    EXPECT_EQ(queued_ran_on.load(), std::this_thread::get_id());
  });
  ASSERT_TRUE(test::eventually([&] { return queued_ran_on.load() != std::thread::id{}; }, 60s));
  EXPECT_TRUE(queued_saw_stop.load());
  EXPECT_FALSE(joined.load());  // still waiting for the running job
  running_gate.release();
  shutting.join();
  EXPECT_TRUE(joined.load());
  EXPECT_TRUE(running_done.load());
  EXPECT_EQ(owner.running(), 0u);
  busy.release();

  // While a shutdown runs, and after close(), nothing is posted.
  EXPECT_TRUE(owner.close(10s));
  EXPECT_FALSE(owner.post("after exit", [] {}));
}

}  // namespace
}  // namespace corvalen::runtime
