// Keyed drains: background pushes of one kind (an account's name to the cloud, an account's owed
// members) that writers start ("kick") with a key and the latest value to push for it, run as work
// of `runtime::account_tasks()`, so that a logout stops and joins them. Kicks of one key coalesce:
// a kick replaces the value still pending for its key, and a key is pushed by one lane at a time,
// so a kick while its key is being pushed is pushed once more afterwards with the latest value
// (the last kick of a key is always pushed, unless a stop drops it). At most `lanes` pushes run at
// once, each lane taking the pending keys one after another; a burst of kicks therefore starts at
// most `lanes` tasks however many keys it names. A stop of the account's tasks (logout) ends every
// lane before its next push and drops what is pending, and a kick while the tasks are stopping is
// dropped with it: what a lane pushes is re-read or re-kicked by the next login. Thread-safe; a kick
// never blocks on a push and never fails. An instance is never destroyed (a lane let go at the
// process's exit may still reach it).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/task_owner.hpp"

namespace corvalen::runtime {

template <typename Key, typename Value>
class KeyedDrain {
 public:
  // Where the lanes run: on threads of their own (a push may wait on the network for long), or as
  // jobs on the worker pool.
  enum class RunsOn { OwnThread, WorkerPool };
  // One push of `key` with the latest value kicked for it.
  using Push = std::function<void(const Key& key, Value value)>;

  KeyedDrain(std::string label, RunsOn runs_on, std::size_t lanes, Push push)
      : label_(std::move(label)), runs_on_(runs_on), lanes_(lanes < 1 ? 1 : lanes), push_(std::move(push)) {}
  KeyedDrain(const KeyedDrain&) = delete;
  KeyedDrain& operator=(const KeyedDrain&) = delete;

  // Makes `value` the one pending for `key` and starts a lane when one is free and a pending key
  // waits for it.
  void kick(Key key, Value value) {
    {
      std::lock_guard lock(mutex_);
      pending_.insert_or_assign(std::move(key), std::move(value));
      if (running_ >= lanes_ || !has_free_key()) return;
      ++running_;
    }
    // Started outside the lock: the task owner takes its own lock, and a lane takes this one.
    const bool started = runs_on_ == RunsOn::OwnThread ? account_tasks().spawn(label_, [this] { run(); })
                                                       : account_tasks().post(label_, [this] { run(); });
    if (started) return;
    std::lock_guard lock(mutex_);
    --running_;
    // The account's tasks are stopping: no lane will come for what is pending.
    if (running_ == 0) pending_.clear();
  }

 private:
  // Whether a pending key is not being pushed by a lane; with `mutex_` held.
  bool has_free_key() const {
    for (const auto& entry : pending_)
      if (!busy_.contains(entry.first)) return true;
    return false;
  }

  // One lane: pushes pending keys that no other lane pushes until none is left or the account's
  // tasks stop. Whether it ends is decided under the lock a kick takes, so a kick either finds a
  // lane that will take its key or starts one.
  void run() {
    for (;;) {
      Key key{};
      Value value{};
      {
        std::lock_guard lock(mutex_);
        auto next = pending_.begin();
        while (next != pending_.end() && busy_.contains(next->first)) ++next;
        if (cancel_requested() || next == pending_.end()) {
          if (cancel_requested()) pending_.clear();
          --running_;
          return;
        }
        key = next->first;
        value = std::move(next->second);
        pending_.erase(next);
        busy_.insert(key);
      }
      struct Done {  // a push that throws still frees its key and its lane
        KeyedDrain& drain;
        const Key& key;
        bool pushed = false;
        ~Done() {
          std::lock_guard lock(drain.mutex_);
          drain.busy_.erase(key);
          if (!pushed) --drain.running_;
        }
      } done{*this, key};
      push_(key, std::move(value));
      done.pushed = true;
    }
  }

  const std::string label_;
  const RunsOn runs_on_;
  const std::size_t lanes_;
  const Push push_;
  std::mutex mutex_;
  std::map<Key, Value> pending_;  // the latest value of every key kicked and not yet taken
  std::set<Key> busy_;            // keys a lane is pushing
  std::size_t running_ = 0;       // lanes started that have not decided to end
};

}  // namespace corvalen::runtime
