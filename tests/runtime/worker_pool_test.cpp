// The worker pool keeps its threads when a task throws, and says so in the log.
#include "runtime/worker_pool.hpp"
#include "runtime/join.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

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

// A worker that pauses is lent back: with one worker, a task queued behind a pausing one runs
// during the pause, and the pause still lasts its full length.
TEST(WorkerPool, APauseLendsTheWorkerBackForItsLength) {
  WorkerPool pool(1);
  using clock = std::chrono::steady_clock;
  const auto begun = clock::now();
  auto paused = pool.submit([&] {
    EXPECT_TRUE(pool.on_worker());
    pool.pause_for(std::chrono::milliseconds(1500));
    return clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto behind = pool.submit([] { return clock::now(); });
  ASSERT_EQ(behind.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready)
      << "the queued task waited for the pause";
  EXPECT_LT(behind.get(), begun + std::chrono::milliseconds(1500));
  EXPECT_GE(paused.get(), begun + std::chrono::milliseconds(1500));
  EXPECT_FALSE(pool.on_worker());
  // The stand-in has gone: the one worker still serves the queue.
  EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
  pool.shutdown();
}

// The two jobs of a join run at the same time, and the first failure answers without waiting for
// the slower job.
TEST(JoinFirstFailure, BothRunAtOnceAndTheFirstFailureWins) {
  using clock = std::chrono::steady_clock;
  using R = std::expected<int, std::string>;
  auto slow = [](int value, int ms) {
    return [value, ms]() -> R {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return value;
    };
  };
  auto failing = [](std::string why, int ms) {
    return [why, ms]() -> R {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return std::unexpected(why);
    };
  };
  auto begun = clock::now();
  auto both = join_first_failure(slow(1, 600), slow(2, 600));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, std::pair(1, 2));
  EXPECT_LT(clock::now() - begun, std::chrono::milliseconds(1100)) << "the two jobs ran one after the other";

  begun = clock::now();
  auto second_fails = join_first_failure(slow(1, 1500), failing("找不到会员(id=7)", 50));
  ASSERT_FALSE(second_fails.has_value());
  EXPECT_EQ(second_fails.error(), "找不到会员(id=7)");
  EXPECT_LT(clock::now() - begun, std::chrono::milliseconds(1000)) << "the failure waited for the slow job";
  EXPECT_EQ(join_first_failure(failing("甲", 300), failing("乙", 10)).error(), "乙");
}

}  // namespace
}  // namespace corvalen::runtime
