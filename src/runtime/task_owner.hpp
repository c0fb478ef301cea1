// Owned background work: a TaskOwner starts tasks on threads of their own (work that may wait
// without a bound: on the network, the relay, the credential store, a pause, however little it
// does) and short jobs on the worker pool (an audit write, a drain within a time budget), counts
// both, hands each a stop token, and on shutdown asks them all to stop and joins them within a
// bounded wait (a short job that no worker has taken up yet is run by the shutdown itself, so that
// what was posted before a logout is done before the database is sealed). Nothing it starts
// outlives it unnoticed: a task that overstays the wait is named in the log
// ("[Runtime] 后台任务未按时结束: {}") and joined at the next shutdown (the owner's destructor
// detaches what still overstays then, so an exit never hangs on it).
//
// Two owners exist. account_tasks() holds the work of the logged-in account (what reads or writes
// its database or its keys, and the sync polling loop): logout and account switch shut it down
// before the database is sealed, and it takes tasks again afterwards. process_tasks() holds work
// that does not touch an account's data (fire-and-forget reports to the cloud): only the process's
// exit waits for it.
//
// A task learns of the stop through its std::stop_token, through cancel_requested(), or by a
// runtime pause (pause() in worker_pool.hpp) that ends early. Thread-safe: every member may be
// called from any thread, also from inside an owned task (a shutdown called there does not wait
// for the task that calls it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvalen::runtime {

class TaskOwner {
 public:
  explicit TaskOwner(std::string name, std::chrono::milliseconds exit_wait = std::chrono::milliseconds(3000));
  // Shuts down with the exit wait; tasks that overstay it are detached (and logged).
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Starts `task` (callable with a std::stop_token, or with nothing) on a thread of its own, so
  // that its waits never hold a pool worker: the polling loop, a drain that runs while its kicks
  // come, one request to the cloud. `label` names it in the overstay log line. While a shutdown
  // runs, or after close(), the task is dropped (a debug line) and the result is false. A task
  // that throws is logged like a pool task ("[Runtime] 后台任务异常终止: {}").
  template <typename F>
  bool spawn(std::string label, F&& task) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return start(std::move(label), std::function<void(std::stop_token)>(std::forward<F>(task)));
    } else {
      return start(std::move(label), [t = std::forward<F>(task)](std::stop_token) mutable { t(); });
    }
  }

  // Queues a short job (an audit write, the follow-up of a read) on the global worker pool, counted
  // like a task: a shutdown waits for it, and runs it itself when no worker has taken it up yet. The
  // job sees the stop through cancel_requested(). False, and nothing queued, while a shutdown runs
  // or after close() (a debug line), or when the pool no longer takes work.
  bool post(std::string label, std::function<void()> job);

  // Asks every running task to stop, refuses new ones, and waits up to `limit` for the running ones
  // to end. Afterwards the owner takes tasks again (logout: the next login's work belongs to it).
  // True when every task ended in time.
  bool cancel_and_join(std::chrono::milliseconds limit);

  // cancel_and_join, after which the owner takes no more tasks (process exit).
  bool close(std::chrono::milliseconds limit);

  // Waits up to `limit` until no task runs, without asking any to stop; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

  // The number of tasks that have not ended.
  std::size_t running() const;

 private:
  struct PooledJob;
  struct Entry {
    std::string label;
    std::stop_source stop;
    bool done = false;
    std::thread thread;               // a task's own thread; empty for a pooled job
    std::thread::id runner;           // the thread that runs it (none while a job waits in the queue)
    std::shared_ptr<PooledJob> job;   // a pooled job's body, taken by whoever runs it first
  };
  // Shared with the owner's threads, so that a task let go at exit never outlives what it reports to.
  struct State;

  bool start(std::string label, std::function<void(std::stop_token)> task);
  static void run_pooled(const std::shared_ptr<State>& state, std::list<Entry>::iterator it,
                         const std::shared_ptr<PooledJob>& job);
  bool stop_and_wait(std::chrono::milliseconds limit, bool reopen);

  const std::string name_;
  const std::chrono::milliseconds exit_wait_;
  std::shared_ptr<State> state_;
};

// How long logout waits for the account's tasks before it seals anyway, and how long the end of
// the process waits for each owner. A task that overstays is logged, never waited for without end.
inline constexpr std::chrono::milliseconds kLogoutTaskWait{10000};
inline constexpr std::chrono::milliseconds kExitTaskWait{3000};

// The work of the logged-in account. Logout and account switch: cancel_and_join before sealing.
TaskOwner& account_tasks();
// Work that outlives a logout but not the process.
TaskOwner& process_tasks();

// Whether the owned task running on the calling thread has been asked to stop (false elsewhere).
bool cancel_requested();
// The stop token of the owned task running on the calling thread (one that never stops elsewhere).
std::stop_token current_stop_token();

// Shuts down everything that runs in the background of the process, in order: the account's tasks,
// the process's tasks, then the worker pool. Called at the end of the process, after the exit
// sealing, so that static destruction finds no thread of the program still running.
void shut_down_background_work();

}  // namespace corvalen::runtime
