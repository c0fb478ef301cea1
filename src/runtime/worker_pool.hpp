// The process's worker pool: command bodies, HTTP requests and short background tasks run here so
// that the window's thread never blocks. Work of the logged-in account is not posted here directly:
// it goes through account_tasks() (task_owner.hpp), whose post() runs short jobs on this pool and
// whose spawn() gives work that may wait (on the network, a pause) a thread of its own, so that
// logout waits for both.
// Thread-safe: post() may be called from any thread, including from inside a task. A task that
// throws is logged ("[Runtime] 后台任务异常终止: {}") and its thread goes on.
//
// The one kind of thread the pool does not join is a stand-in: while a worker is lent back
// (run_lent, pause_for), a detached stand-in thread serves the queue in its place. It ends after the
// task it is running when the lending ends, so it may outlive the lending by that one task;
// shutdown() waits until every stand-in has ended (by count, as a detached thread cannot be joined).
//
// An idle thread sleeps on a wake-up of its own: a post wakes one idle thread and the end of a
// lending wakes only its stand-in, so no event wakes every idle thread of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

namespace corvalen::runtime {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; it runs on one of the workers. Tasks posted after shutdown() are dropped (false).
  bool post(std::function<void()> task);

  // Queues a task and returns a future of its result.
  template <typename F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  // Stops accepting tasks, runs what is queued and joins the workers (and waits for the stand-ins
  // of pause_for to end).
  void shutdown();

  // Waits `duration` on the calling thread, on the pause clock (pause_clock.hpp). Called from one of this pool's workers, the worker is
  // lent back for the wait: a stand-in thread serves the queue until the wait is over (and ends
  // after the task it is running then), so a pause never lowers the pool's capacity. Called from an
  // owned task (task_owner.hpp: its own thread, or a job it posted to this pool), the wait ends
  // early when the task is asked to stop. True when the whole duration passed.
  bool pause_for(std::chrono::steady_clock::duration duration);

  // Runs `work` on the calling thread. Called from one of this pool's workers, the worker is lent
  // back while `work` runs (a stand-in serves the queue), so long blocking work such as a key
  // stretching holds no command worker; elsewhere `work` simply runs.
  void run_lent(const std::function<void()>& work);

  // Whether the calling thread is one of this pool's workers or stand-ins.
  bool on_worker() const;

  // The number of workers the pool was made with (stand-ins not counted).
  std::size_t size() const { return size_; }

  // The number of workers lent back right now (each has a stand-in serving the queue).
  std::size_t lent() const;

 private:
  // An idle thread's wake-up, signalled by a post, a lending's end (its stand-in) or shutdown.
  struct Sleeper {
    std::condition_variable cv;
    bool signalled = false;
  };
  struct StandIn {
    bool over = false;  // the lending has ended
    Sleeper sleeper;
  };

  void worker_loop();
  void stand_in_loop(const std::shared_ptr<StandIn>& me);
  // Sleeps until `sleeper` is signalled; mutex_ is held through `lock`.
  void sleep_locked(std::unique_lock<std::mutex>& lock, Sleeper& sleeper);
  // Wakes the idle thread that went idle last (its cache is the warmest), if any.
  void wake_one_locked();

  mutable std::mutex mutex_;
  std::vector<Sleeper*> sleepers_;  // the idle threads
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  int stand_ins_ = 0;
  std::condition_variable stand_ins_done_;
  std::vector<std::jthread> workers_;
  std::size_t size_ = 0;
};

// The process-wide pool (created on first use).
WorkerPool& global_pool();

// A pause of the runtime, waited on the pause clock (pause_clock.hpp): on a worker of the global pool it lends the worker back for the wait
// (WorkerPool::pause_for); in an owned task it ends early when the task is asked to stop;
// elsewhere it simply waits. True when the whole duration passed.
bool pause(std::chrono::steady_clock::duration duration);

// Runs `work` on the calling thread, lending the worker back (WorkerPool::run_lent) when the thread
// is a worker or stand-in of any pool, and simply running it elsewhere. For waits in code that does
// not know which pool, if any, runs it (a writer waiting for its turn at the database).
void run_lent_here(const std::function<void()>& work);

// Runs `work` on the calling thread and returns its result, lending a global pool worker back
// while it runs (WorkerPool::run_lent). For CPU-heavy or long blocking steps of a command body.
template <typename F>
auto run_blocking(F&& work) -> decltype(work()) {
  using R = decltype(work());
  if constexpr (std::is_void_v<R>) {
    global_pool().run_lent([&] { work(); });
  } else {
    std::optional<R> result;
    global_pool().run_lent([&] { result.emplace(work()); });
    return std::move(*result);
  }
}

namespace detail {
// Runs a task that must not take its thread down with it, and logs what it throws.
void run_logged(const std::function<void()>& task);
}  // namespace detail

}  // namespace corvalen::runtime
