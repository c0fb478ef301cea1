// The worker pool keeps its threads when a task throws, and says so in the log.
#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>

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

TEST(WorkerPool, ADetachedTaskThatThrowsIsLogged) {
  log::Capture logs;
  spawn_detached([] { throw std::runtime_error("托管上传失败"); });
  EXPECT_TRUE(test::eventually([&] { return logs.contains("[Runtime] 后台任务异常终止: 托管上传失败"); }));
}

}  // namespace
}  // namespace corvalen::runtime
