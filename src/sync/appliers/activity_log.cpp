#include "sync/appliers/activity_log.hpp"

#include <fmt/format.h>

#include "sync/activity_sync.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/appliers/shared.hpp"

namespace corvalen::sync {

ApplyOutcome apply_activity_log(db::Connection& tx, const SyncEvent& event) {
  const nlohmann::json& data = event.data;
  const std::string& label = event.event_type;
  auto client_uid = require_client_uid(data, label);
  if (!client_uid) return client_uid.error();
  auto action_type = json_str_field_with_empty(data, "action_type");
  if (!action_type || action_type->empty()) {
    return ApplyOutcome::rejected(fmt::format("{} 载荷缺 action_type：该列有 NOT NULL 约束，重发不会补上", label));
  }
  auto claim = payload_owner_claim(data);
  if (!claim) return missing_owner_claim(label);

  auto member_id = ensure_owner_matches(tx, *client_uid, label, *claim);
  if (!member_id) return member_id.error();
  if (!*member_id) {
    return ApplyOutcome::failed(
        fmt::format("{}: no local member for client_uid={} — 客户事件可能还在路上", label, *client_uid));
  }

  const std::string metadata = sanitize_synced_metadata(json_str_or(data, "metadata", "{}"));
  auto inserted = tx.execute(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata, created_at, "
      "parsed_at, sync_published_at, origin) VALUES ('member', ?, ?, ?, ?, ?, COALESCE(?, datetime('now','localtime')), "
      "datetime('now','localtime'), datetime('now','localtime'), 'synced')",
      **member_id, *action_type, json_str_field_with_empty(data, "content"), json_i64_field(data, "actor_id"), metadata,
      json_str_field_with_empty(data, "created_at"));
  if (!inserted) return ApplyOutcome::failed(fmt::format("Failed to apply activity_log_created: {}", inserted.error()));
  return ApplyOutcome::applied();
}

}  // namespace corvalen::sync
