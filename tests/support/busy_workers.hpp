// Holds workers of the global pool busy, each in a job that waits here, so that a test can see what
// code does when no worker is free. The jobs use this object, so it outlives them: release() (or
// the destructor) opens the gate and waits until every job has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <latch>
#include <mutex>

#include "runtime/worker_pool.hpp"

namespace corvalen::test {

class BusyWorkers {
 public:
  // Posts `count` blocking jobs (default: one per worker) and returns once all of them run.
  explicit BusyWorkers(std::size_t count = runtime::global_pool().size())
      : count_(count), running_(static_cast<std::ptrdiff_t>(count)), ended_(static_cast<std::ptrdiff_t>(count)) {
    for (std::size_t i = 0; i < count_; ++i) {
      runtime::global_pool().post([this] {
        running_.count_down();
        {
          // A generous ceiling: a fault shows as a failed expectation instead of a hung test.
          std::unique_lock lock(mutex_);
          opened_.wait_for(lock, std::chrono::seconds(120), [this] { return open_; });
        }
        ended_.count_down();
      });
    }
    running_.wait();
  }
  ~BusyWorkers() { release(); }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

  // Lets the jobs end and waits for them; later calls do nothing.
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (open_) return;
      open_ = true;
    }
    opened_.notify_all();
    ended_.wait();
  }

 private:
  std::size_t count_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::latch running_;
  std::latch ended_;
};

}  // namespace corvalen::test
