#include "sync/activity_sync.hpp"

#include <nlohmann/json.hpp>

namespace corvalen::sync {

std::string sanitize_synced_metadata(std::string_view metadata) {
  auto parsed = nlohmann::json::parse(metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "{}";
  nlohmann::json kept = nlohmann::json::object();
  for (const char* key : {"fileCount", "fieldDiffs", "workOrderUid", "changedFields"}) {
    if (auto it = parsed.find(key); it != parsed.end()) kept[key] = *it;
  }
  return kept.dump();
}

void notify_activity_log_drain(db::PoolHandle pool) {
  // Publishing local member entries to the agency's other accounts belongs to the inbound and
  // outbound sync; until it runs in this build there is nothing to drain into.
  (void)pool;
}

}  // namespace corvalen::sync
