#include "sync/activity_sync.hpp"

#include <nlohmann/json.hpp>

#include "runtime/task_owner.hpp"
#include "sync/activity_log_sync.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {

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
  // Publishing may wait on the relay for a long time: a thread of its own, not a pool worker.
  runtime::account_tasks().spawn("activity_log_drain", [pool = std::move(pool)] { activity_log_drain_task(pool); });
}

}  // namespace corvalen::sync
