// The worker pool keeps its threads when a task throws, lends a worker back while it waits, and
// runs reads side by side without depending on a free worker.
#include "runtime/worker_pool.hpp"
#include "runtime/join.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/busy_workers.hpp"
#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

using namespace std::chrono_literals;

// A gate that the test opens; jobs wait on it. wait_for gives a generous ceiling, so a fault shows
// as a failed expectation instead of a hung test.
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
  bool wait(std::chrono::seconds ceiling = 60s) {
    std::unique_lock lock(mutex);
    return opened.wait_for(lock, ceiling, [&] { return open; });
  }
};

TEST(WorkerPool, AThrowingTaskIsLoggedAndTheWorkerRunsTheNextOne) {
  log::Capture logs;
  WorkerPool pool(1);
  pool.post([] { throw std::runtime_error("磁盘已满"); });
  pool.post([] { throw 42; });
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);  // the one worker survived both
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[corvalen::runtime][ERROR] [Runtime] 后台任务异常终止: 磁盘已满"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[corvalen::runtime][ERROR] [Runtime] 后台任务异常终止"), 1);
}

// A worker that runs lent-back work (a pause, a key stretching) is replaced meanwhile: with one
// worker, a task queued behind it runs while the work still holds the worker's thread.
TEST(WorkerPool, LentWorkLeavesTheQueueServed) {
  WorkerPool pool(1);
  Gate gate;
  std::latch lent(1);
  auto holding = pool.submit([&] {
    EXPECT_TRUE(pool.on_worker());
    bool opened = false;
    pool.run_lent([&] {
      lent.count_down();
      opened = gate.wait();
    });
    return opened;
  });
  lent.wait();
  auto behind = pool.submit([] { return 3; });
  ASSERT_EQ(behind.wait_for(60s), std::future_status::ready) << "the queued task waited for the lent worker";
  EXPECT_EQ(behind.get(), 3);
  gate.release();
  EXPECT_TRUE(holding.get());
  EXPECT_FALSE(pool.on_worker());
  // The stand-in has gone: the one worker still serves the queue.
  EXPECT_EQ(pool.submit([] { return 4; }).get(), 4);
  pool.shutdown();
}

// The jobs of one run are under way at the same time: each waits until the other has begun, which
// only works when they run side by side; the results come back in argument order.
TEST(SideBySide, JobsRunAtOnceAndAnswerInOrder) {
  std::latch both_began(2);
  auto meet = [&](int value) {
    return [&both_began, value]() -> std::expected<int, std::string> {
      both_began.arrive_and_wait();
      return value;
    };
  };
  auto [a, b] = side_by_side(meet(1), meet(2));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// One failing job does not stop the others, and every outcome is handed back.
TEST(SideBySide, AFailureDropsNoOtherOutcome) {
  using R = std::expected<int, std::string>;
  auto [first, second, third] =
      side_by_side([]() -> R { return std::unexpected("找不到会员(id=7)"); }, []() -> R { return 2; },
                   []() -> R { return std::unexpected("乙"); });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "找不到会员(id=7)");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(third.error(), "乙");
}

// With every worker of the pool busy, a run still finishes: the caller runs what no worker took.
TEST(SideBySide, FinishesWhenNoWorkerIsFree) {
  test::BusyWorkers busy;
  const auto caller = std::this_thread::get_id();
  auto [a, b, c] = side_by_side([&] { return std::this_thread::get_id(); }, [&] { return std::this_thread::get_id(); },
                                [&] { return std::this_thread::get_id(); });
  EXPECT_EQ(a, caller);
  EXPECT_EQ(b, caller);
  EXPECT_EQ(c, caller);
}

// The caller takes the results in index order while the later jobs still run: the first result is
// in hand while the last job has not finished (it waits for the caller), and the others follow.
TEST(InOrderJobs, HandsOutEachResultWhileTheLaterJobsStillRun) {
  Gate last_may_end;
  InOrderJobs jobs(3, [&](std::size_t i) {
    if (i == 2) {
      EXPECT_TRUE(last_may_end.wait());
    }
    return static_cast<int>(i) * 10;
  });
  EXPECT_EQ(jobs.take(0), 0);
  EXPECT_EQ(jobs.take(1), 10);
  last_may_end.release();
  EXPECT_EQ(jobs.take(2), 20);
}

// With a look-ahead a job is posted only once the caller takes the one that many before it: each job
// sees, as it begins, at least the takes that brought it within reach, and the results are the same.
TEST(InOrderJobs, WithALookAheadBeginsAJobOnlyOnceItsPlaceComesWithinReach) {
  constexpr std::size_t kJobs = 8;
  constexpr std::size_t kAhead = 2;
  std::atomic<std::size_t> takes{0};
  std::array<std::atomic<std::size_t>, kJobs> takes_at_begin{};
  std::array<std::atomic<bool>, kJobs> begun{};
  InOrderJobs jobs(
      kJobs,
      [&](std::size_t i) {
        takes_at_begin[i] = takes.load();
        begun[i] = true;
        return static_cast<int>(i) + 100;
      },
      kAhead);
  // The jobs within reach before any take begin on the workers; with everything posted at once the
  // later ones would have begun by now too.
  ASSERT_TRUE(test::eventually([&] { return begun[1] && begun[2]; }));
  for (std::size_t i = 0; i < kJobs; ++i) {
    ++takes;
    EXPECT_EQ(jobs.take(i), static_cast<int>(i) + 100);
  }
  // Job j comes within reach at take(j - kAhead), the (j - kAhead + 1)-th take.
  for (std::size_t j = kAhead + 1; j < kJobs; ++j) EXPECT_GE(takes_at_begin[j].load(), j - kAhead + 1) << "job " << j;
}

// With every worker busy the caller runs each job as it takes it; a run left early begins none of
// the jobs it did not take.
TEST(InOrderJobs, RunsOnTheCallerWhenNoWorkerIsFreeAndDropsWhatWasNotTaken) {
  test::BusyWorkers busy;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> begun{0};
  {
    InOrderJobs jobs(4, [&](std::size_t) {
      ++begun;
      return std::this_thread::get_id();
    });
    EXPECT_EQ(jobs.take(0), caller);
    EXPECT_EQ(jobs.take(1), caller);
  }
  busy.release();
  EXPECT_EQ(begun.load(), 2);
}

}  // namespace
}  // namespace corvalen::runtime
