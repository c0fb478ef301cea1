#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "runtime/pause_clock.hpp"
#include "runtime/task_owner.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

constexpr const char* kTarget = "corvalen::runtime";

// The pool whose worker (or stand-in) the current thread is, if any.
thread_local const WorkerPool* current_pool = nullptr;

// Waits `length` on the pause clock, or until the owned task on this thread is asked to stop; true
// when the full length passed.
bool wait_unless_stopped(std::chrono::steady_clock::duration length) {
  return pause_clock().wait(length, current_stop_token());
}

}  // namespace

namespace detail {

void run_logged(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kTarget, "[Runtime] 后台任务异常终止: {}", e.what());
  } catch (...) {
    log::error(kTarget, "[Runtime] 后台任务异常终止");
  }
}

}  // namespace detail

using detail::run_logged;

WorkerPool::WorkerPool(std::size_t threads) : size_(threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this](std::stop_token st) { worker_loop(st); });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && workers_.empty()) return;
    closed_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
  workers_.clear();
  std::unique_lock lock(mutex_);
  // A stand-in that calls shutdown() itself is not waited for (it would wait for itself).
  int self = current_pool == this ? 1 : 0;
  stand_ins_done_.wait(lock, [&] { return stand_ins_ <= self; });
}

bool WorkerPool::on_worker() const { return current_pool == this; }

std::size_t WorkerPool::lent() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(stand_ins_);
}

bool WorkerPool::pause_for(std::chrono::steady_clock::duration duration) {
  if (current_pool != this) return wait_unless_stopped(duration);
  bool whole = true;
  run_lent([&] { whole = wait_unless_stopped(duration); });
  return whole;
}

void WorkerPool::run_lent(const std::function<void()>& work) {
  if (current_pool != this) {
    work();
    return;
  }
  auto over = std::make_shared<bool>(false);
  bool lent = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      ++stand_ins_;
      lent = true;
    }
  }
  if (lent) {
    try {
      std::thread([this, over] { stand_in_loop(*over); }).detach();
    } catch (const std::system_error& e) {
      // No thread for a stand-in: the work still runs, the pool is one worker short meanwhile.
      log::warn(kTarget, "[Runtime] 无法启动替班线程: {}", e.what());
      std::lock_guard lock(mutex_);
      --stand_ins_;
      lent = false;
    }
  }
  // The stand-in is released whether `work` returns or throws.
  struct Release {
    WorkerPool* pool;
    const std::shared_ptr<bool>& over;
    bool lent;
    ~Release() {
      if (!lent) return;
      {
        std::lock_guard lock(pool->mutex_);
        *over = true;
      }
      pool->ready_.notify_all();
    }
  } release{this, over, lent};
  work();
}

void WorkerPool::stand_in_loop(const bool& over) {
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return over || closed_ || !queue_.empty(); });
      if (over || queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_logged(task);
  }
  std::lock_guard lock(mutex_);
  --stand_ins_;
  stand_ins_done_.notify_all();
}

void WorkerPool::worker_loop(std::stop_token stop) {
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task must never take a worker down with it; the dispatcher catches its own exceptions,
    // this is the last line for everything else that is posted.
    run_logged(task);
  }
}

WorkerPool& global_pool() {
  // Command bodies block on SQLite and HTTP, so the pool is wider than the core count.
  static WorkerPool pool(std::max<std::size_t>(8, std::thread::hardware_concurrency() * 2));
  return pool;
}

bool pause(std::chrono::steady_clock::duration duration) { return global_pool().pause_for(duration); }

}  // namespace corvalen::runtime
