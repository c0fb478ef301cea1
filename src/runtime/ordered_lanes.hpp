// Ordered lanes: work items that one caller hands in one after another, each under a key, worked
// by at most `lanes` threads at once, so that a slow step of one item (a request to a relay far
// away) does not hold up the items of other keys. The items of one key are worked one after
// another, in the order they were handed: a key is held by one lane at a time, and a lane that
// finished an item takes the oldest item of any key no other lane holds. At most `window` items
// are handed and not yet done; hand() waits for room. Lanes are threads of
// `runtime::account_tasks()` started as items come and ended when none is left for them, so a
// logout stops them; with one lane, or when no lane can be started, items are worked on the
// caller's thread. A stop (stop(), or the stop of a lane's task) ends every lane after the item it
// works on and drops the items not begun. Each lane keeps one `LaneState` (default-constructed)
// for all its items. Thread-safe; the destructor waits for the lanes (finish()).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "runtime/task_owner.hpp"

namespace corvalen::runtime {

template <typename Key, typename Item, typename LaneState>
class OrderedLanes {
 public:
  // Works one item with the state of the lane that runs it.
  using Work = std::function<void(Item& item, LaneState& state)>;

  OrderedLanes(std::string label, std::size_t lanes, std::size_t window, Work work)
      : label_(std::move(label)),
        lanes_(lanes < 1 ? 1 : lanes),
        window_(window < lanes_ ? lanes_ : window),
        work_(std::move(work)) {}
  ~OrderedLanes() { finish(); }
  OrderedLanes(const OrderedLanes&) = delete;
  OrderedLanes& operator=(const OrderedLanes&) = delete;

  // Hands `item` over under `key`, after waiting while `window` items are handed and not done;
  // with one lane it is worked here and now. False, and the item not taken, once stopped.
  bool hand(Key key, Item item) {
    if (lanes_ == 1) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        ++undone_;
      }
      work_(item, caller_state_);
      mark_done();
      return true;
    }
    bool start = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return false;
        if (undone_ < window_) break;
        if (orphaned()) {
          work_orphans(lock);
          continue;
        }
        changed_.wait(lock);
      }
      queues_[key].emplace_back(++handed_, std::move(item));
      ++undone_;
      // A lane is started when more keys wait than lanes are about to take one.
      const std::size_t about_to_take = running_ > busy_.size() ? running_ - busy_.size() : 0;
      if (running_ < lanes_ && free_keys() > about_to_take) {
        ++running_;
        start = true;
      }
    }
    if (start && !account_tasks().spawn(label_, [this](std::stop_token stop) { lane(stop); })) {
      std::lock_guard lock(mutex_);
      --running_;
      changed_.notify_all();
    }
    return true;
  }

  // Items handed so far that were worked or dropped.
  std::uint64_t done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Whether every item handed so far was worked or dropped.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return undone_ == 0;
  }
  // Waits until more than `seen` items are done, or none is undone.
  void wait_done_past(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ > seen || undone_ == 0 || orphaned(); });
    if (orphaned()) work_orphans(lock);
  }

  // Drops the items not begun; the lanes end after the items they work on.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Waits until every item handed was worked (or dropped by a stop) and every lane has ended.
  // Items that no lane could be started for are worked here.
  void finish() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (orphaned()) work_orphans(lock);
      if (running_ == 0 && (stopped_ || undone_ == 0)) return;
      changed_.wait(lock);
    }
  }

 private:
  // The oldest item of a key no lane holds; with `mutex_` held.
  std::optional<Key> next_free_key() const {
    std::optional<Key> found;
    std::uint64_t oldest = 0;
    for (const auto& [key, items] : queues_) {
      if (items.empty() || busy_.contains(key)) continue;
      if (!found || items.front().first < oldest) {
        found = key;
        oldest = items.front().first;
      }
    }
    return found;
  }

  // How many keys have items waiting and no lane; with `mutex_` held.
  std::size_t free_keys() const {
    std::size_t n = 0;
    for (const auto& entry : queues_)
      if (!busy_.contains(entry.first)) ++n;
    return n;
  }

  // Items wait that no lane will take: none runs (none could be started). With `mutex_` held.
  bool orphaned() const { return running_ == 0 && !stopped_ && undone_ > 0; }

  // Works the waiting items on the calling thread while no lane runs; with `lock` held on entry
  // and on return.
  void work_orphans(std::unique_lock<std::mutex>& lock) {
    while (orphaned()) {
      auto key = next_free_key();
      if (!key) return;
      Item item = take(*key);
      struct Release {  // an item that throws still frees its key
        OrderedLanes& lanes;
        std::unique_lock<std::mutex>& lock;
        const Key& key;
        ~Release() {
          if (!lock.owns_lock()) lock.lock();
          lanes.release(key);
        }
      } release{*this, lock, *key};
      lock.unlock();
      work_(item, caller_state_);
      lock.lock();
    }
  }

  // Takes the oldest item of `key` and holds the key; with `mutex_` held.
  Item take(const Key& key) {
    auto found = queues_.find(key);
    Item item = std::move(found->second.front().second);
    found->second.pop_front();
    if (found->second.empty()) queues_.erase(found);
    busy_.insert(key);
    return item;
  }
  // The item of `key` is done; with `mutex_` held.
  void release(const Key& key) {
    busy_.erase(key);
    ++done_;
    --undone_;
    changed_.notify_all();
  }

  void mark_done() {
    std::lock_guard lock(mutex_);
    ++done_;
    --undone_;
    changed_.notify_all();
  }

  void stop_locked() {
    stopped_ = true;
    for (const auto& [key, items] : queues_) {
      done_ += items.size();
      undone_ -= items.size();
    }
    queues_.clear();
    changed_.notify_all();
  }

  // One lane: works the oldest item of a key no other lane holds until none is left or a stop.
  void lane(std::stop_token task_stop) {
    std::stop_callback on_task_stop(task_stop, [this] { stop(); });
    LaneState state;
    for (;;) {
      Key key{};
      std::optional<Item> item;
      {
        std::lock_guard lock(mutex_);
        // The stop callback may not have run yet when the item before ended on the same stop.
        if (task_stop.stop_requested()) stop_locked();
        std::optional<Key> next;
        if (!stopped_) next = next_free_key();
        if (!next) {
          --running_;
          changed_.notify_all();
          return;
        }
        key = std::move(*next);
        item.emplace(take(key));
      }
      struct Release {  // an item that throws still frees its key and its lane
        OrderedLanes& lanes;
        const Key& key;
        bool worked = false;
        ~Release() {
          std::lock_guard lock(lanes.mutex_);
          lanes.release(key);
          if (!worked) {
            --lanes.running_;
            lanes.changed_.notify_all();
          }
        }
      } release{*this, key};
      work_(*item, state);
      release.worked = true;
    }
  }

  const std::string label_;
  const std::size_t lanes_;
  const std::size_t window_;
  const Work work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::deque<std::pair<std::uint64_t, Item>>> queues_;  // items not begun, numbered as handed
  std::set<Key> busy_;                                                 // keys a lane works on
  std::uint64_t handed_ = 0;
  std::uint64_t done_ = 0;
  std::size_t undone_ = 0;   // handed and neither worked nor dropped
  std::size_t running_ = 0;  // lanes started that have not ended
  bool stopped_ = false;
  LaneState caller_state_;   // for the items worked on the caller's thread
};

}  // namespace corvalen::runtime
