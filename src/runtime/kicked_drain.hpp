// Kicked drains: a drain that writers start ("kick") right after they committed work for it, run as
// work of `runtime::account_tasks()`, so that a logout stops and joins it. Kicks coalesce: at most
// one pass runs and at most one more is pending. A kick while a pass runs makes one more pass,
// which starts when the running one ends and so sees everything committed before the kick; what
// the kicks name (a pool, the senders) is merged into that pass's target. What a logout (the task's
// stop) does with the pending target depends on where the work lives. Work kept in the account's
// database (OnStop::DropPending) waits there for its next round: the drain ends between passes and
// drops the target with what it names. Work that lives only in the target (OnStop::FinishPending,
// the audit rows of reads) would be lost that way: the drain goes on until nothing is pending, and
// a kick that finds the account's tasks stopping runs its pass on the kicking thread, so that
// the logout still finds every such target done before it seals. A caller that needs its work
// done before it answers (a manual sync, say) waits for the pass that serves its kick
// (`wait_served`). Thread-safe; a kick never blocks on a pass (but for that last case) and never
// fails. An instance is never destroyed (a drain let go at the process's exit may still reach it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/task_owner.hpp"

namespace corvalen::runtime {

template <typename Target>
class KickedDrain {
 public:
  // Where a drain runs: on a thread of its own (a pass may wait on the network for long), or as a
  // job on the worker pool.
  enum class RunsOn { OwnThread, WorkerPool };
  // What a stop of the account's tasks does with the pending target (see above).
  enum class OnStop { DropPending, FinishPending };
  // One pass over what `target` names.
  using Pass = std::function<void(Target target)>;
  // Adds what a kick names to the pending target.
  using Merge = std::function<void(Target& pending, Target&& kicked)>;

  // A drain whose kicks replace the pending target.
  KickedDrain(std::string label, RunsOn runs_on, Pass pass)
      : KickedDrain(std::move(label), runs_on, std::move(pass),
                    [](Target& pending, Target&& kicked) { pending = std::move(kicked); }) {}
  KickedDrain(std::string label, RunsOn runs_on, Pass pass, Merge merge, OnStop on_stop = OnStop::DropPending)
      : label_(std::move(label)),
        runs_on_(runs_on),
        on_stop_(on_stop),
        pass_(std::move(pass)),
        merge_(std::move(merge)) {}
  KickedDrain(const KickedDrain&) = delete;
  KickedDrain& operator=(const KickedDrain&) = delete;

  // Which pass serves a kick: passes are numbered from 1 as they take their target.
  using Ticket = std::uint64_t;

  // Starts a pass over `target`, or merges it into the pending one while a pass runs. While the
  // account's tasks are stopping, a drain that drops its pending target on a stop is dropped (a
  // debug line); one that finishes it runs the pass here. The ticket names the pass that takes
  // this kick's target.
  Ticket kick(Target target) {
    Ticket ticket = 0;
    {
      std::lock_guard lock(mutex_);
      merge_(pending_, std::move(target));
      has_pending_ = true;
      ticket = taken_ + 1;
      if (running_) return ticket;
      running_ = true;
    }
    // Started outside the lock: the task owner takes its own lock, and the drain takes this one.
    const bool started = runs_on_ == RunsOn::OwnThread ? account_tasks().spawn(label_, [this] { run(); })
                                                       : account_tasks().post(label_, [this] { run(); });
    if (started) return ticket;
    if (on_stop_ == OnStop::FinishPending) {
      run();
      return ticket;
    }
    std::lock_guard lock(mutex_);
    let_go();
    return ticket;
  }

  // Waits up to `wait` until the pass of `ticket` has ended, or the drain has ended without it
  // (its kick dropped by a stop). True unless the wait ran out first.
  bool wait_served(Ticket ticket, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return served_.wait_for(lock, wait, [&] { return ended_ >= ticket || !running_; });
  }

  // Drops the pending pass (its target with it); a running pass goes on.
  void drop_pending() {
    std::lock_guard lock(mutex_);
    has_pending_ = false;
    pending_ = Target{};
  }

 private:
  // The drain is over and its kicks dropped; with `mutex_` held.
  void let_go() {
    running_ = false;
    has_pending_ = false;
    pending_ = Target{};
    served_.notify_all();
  }

  // Runs passes while kicks are pending. Whether another pass runs is decided under the lock that a
  // kick takes, so a kick either finds the drain running (and is served by its next pass) or starts
  // a new one. Starting anew after a logout could, once the logout had stopped waiting for a pass
  // stuck on the network, read one account's work as the next one's: a stopped drain that drops
  // its pending target ends instead. One that finishes it carries in its target what it works on.
  void run() {
    struct Release {  // a pass that throws still frees the slot
      KickedDrain& drain;
      bool ended = false;
      ~Release() {
        if (ended) return;
        std::lock_guard lock(drain.mutex_);
        drain.let_go();
      }
    } release{*this};
    for (;;) {
      Target target;
      {
        std::lock_guard lock(mutex_);
        if (!has_pending_ || (on_stop_ == OnStop::DropPending && cancel_requested())) {
          let_go();
          release.ended = true;
          return;
        }
        has_pending_ = false;
        target = std::exchange(pending_, Target{});
        ++taken_;
      }
      pass_(std::move(target));
      {
        std::lock_guard lock(mutex_);
        ended_ = taken_;
      }
      served_.notify_all();
    }
  }

  const std::string label_;
  const RunsOn runs_on_;
  const OnStop on_stop_;
  const Pass pass_;
  const Merge merge_;
  std::mutex mutex_;
  Target pending_{};
  bool has_pending_ = false;  // a kick came after the running pass took its target
  bool running_ = false;      // the drain is started and has not decided to end
  Ticket taken_ = 0;          // passes that took their target
  Ticket ended_ = 0;          // passes that ended (one runs at a time)
  std::condition_variable served_;
};

}  // namespace corvalen::runtime
