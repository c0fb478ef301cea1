#include "runtime/task_owner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"

namespace corvalen::runtime {
namespace {

constexpr const char* kTarget = "corvalen::runtime";

// The stop token of the owned task that runs on this thread; a default token never stops.
thread_local std::stop_token current_token;

}  // namespace

struct TaskOwner::PooledJob {
  std::atomic<bool> taken{false};
  std::function<void()> body;
};

struct TaskOwner::State {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> tasks;
  int shutting_down = 0;
  bool closed = false;

  // Tasks and jobs that have not ended, the one running on `self` left out (none with a default id).
  std::size_t live(std::thread::id self) const {
    return static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [&](const Entry& e) {
      return !e.done && (self == std::thread::id() || e.runner != self);
    }));
  }

  // Under the lock: a new entry for a task or job, or none (logged) while the owner stops.
  std::optional<std::list<Entry>::iterator> admit(std::string_view owner, std::string label) {
    reap();
    if (closed || shutting_down > 0) {
      log::debug(kTarget, "[Runtime] {} 正在停止，未启动后台任务: {}", owner, label);
      return std::nullopt;
    }
    auto it = tasks.emplace(tasks.end());
    it->label = std::move(label);
    return it;
  }

  // Joins the threads of ended tasks (each has only its return left) and drops their entries.
  void reap() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = tasks.erase(it);
    }
  }
};

TaskOwner::TaskOwner(std::string name, std::chrono::milliseconds exit_wait)
    : name_(std::move(name)), exit_wait_(exit_wait), state_(std::make_shared<State>()) {}

TaskOwner::~TaskOwner() {
  close(exit_wait_);
  std::lock_guard lock(state_->mutex);
  // What overstayed the exit wait keeps the state alive through its own reference; it is let go
  // rather than waited for without end.
  for (auto& e : state_->tasks) {
    if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id()) e.thread.detach();
  }
}

bool TaskOwner::start(std::string label, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(state_->mutex);
  auto admitted = state_->admit(name_, std::move(label));
  if (!admitted) return false;
  auto it = *admitted;
  std::stop_token token = it->stop.get_token();
  try {
    // The thread waits for the lock above before it marks itself done, so `it` is set up by then.
    it->thread = std::thread([state = state_, it, token, task = std::move(task)]() mutable {
      current_token = token;
      detail::run_logged([&] { task(token); });
      current_token = std::stop_token();
      task = nullptr;  // what the task holds goes before the owner learns that it ended
      std::lock_guard done_lock(state->mutex);
      it->done = true;
      state->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    log::error(kTarget, "[Runtime] 无法启动后台任务 {}: {}", it->label, e.what());
    state_->tasks.erase(it);
    return false;
  }
  it->runner = it->thread.get_id();
  return true;
}

bool TaskOwner::post(std::string label, std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  auto admitted = state_->admit(name_, std::move(label));
  if (!admitted) return false;
  auto it = *admitted;
  auto pooled = std::make_shared<PooledJob>();
  pooled->body = [token = it->stop.get_token(), job = std::move(job)] {
    current_token = token;
    detail::run_logged(job);
    current_token = std::stop_token();
  };
  it->job = pooled;
  // The pool takes the state's lock only inside the job, never while posting, so this cannot wait on itself.
  if (!global_pool().post([state = state_, it, pooled] { run_pooled(state, it, pooled); })) {
    log::debug(kTarget, "[Runtime] 工作线程池已停止，未启动后台任务: {}", it->label);
    state_->tasks.erase(it);
    return false;
  }
  return true;
}

void TaskOwner::run_pooled(const std::shared_ptr<State>& state, std::list<Entry>::iterator it,
                           const std::shared_ptr<PooledJob>& job) {
  if (job->taken.exchange(true)) return;
  {
    std::lock_guard lock(state->mutex);
    it->runner = std::this_thread::get_id();
  }
  job->body();
  job->body = nullptr;  // what the job holds goes before the owner learns that it ended
  std::lock_guard lock(state->mutex);
  it->done = true;
  state->ended.notify_all();
}

bool TaskOwner::stop_and_wait(std::chrono::milliseconds limit, bool reopen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto self = std::this_thread::get_id();
  std::vector<std::stop_source> stops;
  std::unique_lock lock(state_->mutex);
  ++state_->shutting_down;
  if (!reopen) state_->closed = true;
  for (auto& e : state_->tasks) {
    if (!e.done) stops.push_back(e.stop);
  }
  // Jobs still waiting in the pool's queue are run here: the workers may all be busy, and a job
  // posted before the shutdown (an audit row) must be done before the caller goes on to seal.
  std::vector<std::pair<std::list<Entry>::iterator, std::shared_ptr<PooledJob>>> waiting;
  for (auto it = state_->tasks.begin(); it != state_->tasks.end(); ++it) {
    if (!it->done && it->job && !it->job->taken.load()) waiting.emplace_back(it, it->job);
  }
  // Stop callbacks run inside request_stop(); none of them may find this lock held.
  lock.unlock();
  for (auto& s : stops) s.request_stop();
  for (auto& [it, job] : waiting) run_pooled(state_, it, job);
  lock.lock();
  const bool all_ended = state_->ended.wait_until(lock, deadline, [&] { return state_->live(self) == 0; });
  if (!all_ended) {
    std::string labels;
    for (const auto& e : state_->tasks) {
      if (e.done || e.runner == self) continue;
      if (!labels.empty()) labels += ", ";
      labels += e.label;
    }
    log::warn(kTarget, "[Runtime] 后台任务未按时结束: {}（{}，等待 {} ms）", labels, name_, limit.count());
  }
  state_->reap();
  --state_->shutting_down;
  return all_ended;
}

bool TaskOwner::cancel_and_join(std::chrono::milliseconds limit) { return stop_and_wait(limit, true); }

bool TaskOwner::close(std::chrono::milliseconds limit) { return stop_and_wait(limit, false); }

bool TaskOwner::wait_idle(std::chrono::milliseconds limit) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(state_->mutex);
  const bool idle = state_->ended.wait_for(lock, limit, [&] { return state_->live(self) == 0; });
  state_->reap();
  return idle;
}

std::size_t TaskOwner::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->live(std::thread::id());
}

TaskOwner& account_tasks() {
  static TaskOwner owner("账号后台任务");
  return owner;
}

TaskOwner& process_tasks() {
  static TaskOwner owner("进程后台任务");
  return owner;
}

bool cancel_requested() { return current_token.stop_requested(); }

std::stop_token current_stop_token() { return current_token; }

void shut_down_background_work() {
  account_tasks().close(kExitTaskWait);
  process_tasks().close(kExitTaskWait);
  global_pool().shutdown();
}

}  // namespace corvalen::runtime
