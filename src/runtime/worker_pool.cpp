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
thread_local WorkerPool* current_pool = nullptr;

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
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::sleep_locked(std::unique_lock<std::mutex>& lock, Sleeper& sleeper) {
  sleeper.signalled = false;
  sleepers_.push_back(&sleeper);
  sleeper.cv.wait(lock, [&] { return sleeper.signalled; });
}

void WorkerPool::wake_one_locked() {
  if (sleepers_.empty()) return;
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->signalled = true;
  // Under the mutex: a stand-in's wake-up may end with it once the mutex is free.
  s->cv.notify_one();
}

bool WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(task));
  wake_one_locked();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && workers_.empty()) return;
    closed_ = true;
    while (!sleepers_.empty()) wake_one_locked();
  }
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
  auto stand_in = std::make_shared<StandIn>();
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
      std::thread([this, stand_in] { stand_in_loop(stand_in); }).detach();
    } catch (const std::system_error& e) {
      // No thread for a stand-in: the work still runs, the pool is one worker short meanwhile.
      log::warn(kTarget, "[Runtime] 无法启动替班线程: {}", e.what());
      std::lock_guard lock(mutex_);
      --stand_ins_;
      lent = false;
    }
  }
  // The stand-in is released whether `work` returns or throws; only it is woken.
  struct Release {
    WorkerPool* pool;
    StandIn* stand_in;
    bool lent;
    ~Release() {
      if (!lent) return;
      std::lock_guard lock(pool->mutex_);
      stand_in->over = true;
      auto& sleepers = pool->sleepers_;
      if (auto it = std::find(sleepers.begin(), sleepers.end(), &stand_in->sleeper); it != sleepers.end()) {
        sleepers.erase(it);
        stand_in->sleeper.signalled = true;
        stand_in->sleeper.cv.notify_one();
      }
    }
  } release{this, stand_in.get(), lent};
  work();
}

void WorkerPool::stand_in_loop(const std::shared_ptr<StandIn>& me) {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (me->over || (closed_ && queue_.empty())) break;
    if (queue_.empty()) {
      sleep_locked(lock, me->sleeper);
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_logged(task);
    task = nullptr;
    lock.lock();
  }
  // A post may have woken this stand-in just as its lending ended: the task goes to another thread.
  if (!queue_.empty()) wake_one_locked();
  --stand_ins_;
  stand_ins_done_.notify_all();
}

void WorkerPool::worker_loop() {
  current_pool = this;
  Sleeper me;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) return;  // closed and drained
      sleep_locked(lock, me);
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task must never take a worker down with it; the dispatcher catches its own exceptions,
    // this is the last line for everything else that is posted.
    run_logged(task);
    task = nullptr;
    lock.lock();
  }
}

void run_lent_here(const std::function<void()>& work) {
  if (current_pool) current_pool->run_lent(work);
  else work();
}

WorkerPool& global_pool() {
  // Command bodies block on SQLite and HTTP, so the pool is wider than the core count.
  static WorkerPool pool(std::max<std::size_t>(8, std::thread::hardware_concurrency() * 2));
  return pool;
}

bool pause(std::chrono::steady_clock::duration duration) { return global_pool().pause_for(duration); }

}  // namespace corvalen::runtime
