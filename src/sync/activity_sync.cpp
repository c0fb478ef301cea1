#include "sync/activity_sync.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/kicked_drain.hpp"
#include "sync/activity_log_sync.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

// The one drain of the timeline. Publishing may wait on the relay for a long time: a thread of its
// own, not a pool worker. Passes run on the pool of the latest kick.
runtime::KickedDrain<db::PoolHandle>& timeline_drain() {
  static auto* drain = new runtime::KickedDrain<db::PoolHandle>(
      "activity_log_drain", runtime::KickedDrain<db::PoolHandle>::RunsOn::OwnThread,
      [](db::PoolHandle pool) { activity_log_drain_task(pool); });
  return *drain;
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

void notify_activity_log_drain(db::PoolHandle pool) { timeline_drain().kick(std::move(pool)); }

}  // namespace corvalen::sync
