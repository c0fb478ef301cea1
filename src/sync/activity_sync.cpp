#include "sync/activity_sync.hpp"

#include <mutex>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/task_owner.hpp"
#include "sync/activity_log_sync.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

// The one drain of the timeline and the kicks waiting for it.
struct DrainKicks {
  std::mutex mutex;
  db::PoolHandle pool;   // of the latest kick; dropped when the drain ends
  bool running = false;  // the drain task is started and has not decided to end
  bool pending = false;  // a kick came after the running pass began
};

// Never destroyed: a drain let go at the process's exit may still reach it.
DrainKicks& drain_kicks() {
  static DrainKicks* kicks = new DrainKicks();
  return *kicks;
}

void run_kicked_passes(std::stop_token stop);

// The drain is over and its kicks dropped; with `k.mutex` held.
void let_go(DrainKicks& k) {
  k.running = false;
  k.pending = false;
  k.pool.reset();
}

// Starts the drain task; on refusal (the account's tasks are stopping) the kicks are dropped.
void start_drain() {
  if (runtime::account_tasks().spawn("activity_log_drain", run_kicked_passes)) return;
  DrainKicks& k = drain_kicks();
  std::lock_guard lock(k.mutex);
  let_go(k);
}

// Runs passes while kicks are pending. Whether another pass runs is decided under the lock that a
// kick takes, so a kick either finds the drain running (and is served by its next pass) or starts a
// new one. A logout (the task's stop) ends it between rows, and the kicks that came meanwhile are
// dropped with the pool they named: the rows stay unpublished in that account's database, and the
// next login's polling tick kicks the drain again. (Starting anew here could, once a logout had
// stopped waiting for a pass stuck in an upload, read one account's rows as the next one's.)
void run_kicked_passes(std::stop_token stop) {
  DrainKicks& k = drain_kicks();
  bool ended = false;
  struct Release {  // a pass that throws still frees the slot
    DrainKicks& k;
    const bool& ended;
    ~Release() {
      if (ended) return;
      std::lock_guard lock(k.mutex);
      let_go(k);
    }
  } release{k, ended};
  for (;;) {
    db::PoolHandle pool;
    {
      std::lock_guard lock(k.mutex);
      // Decided under the lock, so that a kick from now on finds the drain not running.
      if (!k.pending || stop.stop_requested()) {
        let_go(k);
        ended = true;
        return;
      }
      k.pending = false;
      pool = k.pool;
    }
    activity_log_drain_task(pool);
  }
}

}  // namespace

std::string sanitize_synced_metadata(std::string_view metadata) {
  auto parsed = json_text::parse_or_discarded(metadata);
  if (parsed.is_discarded() || !parsed.is_object()) return "{}";
  nlohmann::json kept = nlohmann::json::object();
  for (const char* key : {"fileCount", "fieldDiffs", "workOrderUid", "changedFields"}) {
    if (auto it = parsed.find(key); it != parsed.end()) kept[key] = *it;
  }
  return kept.dump();
}

void notify_activity_log_drain(db::PoolHandle pool) {
  DrainKicks& k = drain_kicks();
  {
    std::lock_guard lock(k.mutex);
    k.pool = std::move(pool);
    k.pending = true;
    if (k.running) return;
    k.running = true;
  }
  // Publishing may wait on the relay for a long time: a thread of its own, not a pool worker.
  // Started outside the lock: the task owner takes its own lock, and the task takes this one.
  start_drain();
}

}  // namespace corvalen::sync
