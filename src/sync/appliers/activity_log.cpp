#include "sync/appliers/activity_log.hpp"

#include <fmt/format.h>

#include "sync/activity_log_sync.hpp"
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

  // The entry keeps the anchor it was first sent under, so that it lands once however often it is
  // sent: a colleague that answers a restore of this device sends its entries once more, and this
  // device may hold them already (written here before the backup, or landed before). An entry
  // restated under a digest of its content is known by its content.
  const std::optional<std::int64_t> actor = json_i64_field(data, "actor_id");
  const auto content = json_str_field_with_empty(data, "content");
  const auto created_at = json_str_field_with_empty(data, "created_at");
  const ActivityLogEventAnchor anchor = activity_log_event_anchor(event.event_id);
  if (anchor.anchor) {
    auto held = tx.query_int(
        "SELECT COUNT(*) FROM activity_logs WHERE entity_type = 'member' AND entity_id = ? AND sync_event_uid = ?",
        **member_id, *anchor.anchor);
    if (!held) return ApplyOutcome::failed(fmt::format("Failed to apply activity_log_created: {}", held.error()));
    if (held->value_or(0) > 0) return ApplyOutcome::applied();
  }
  if (anchor.restated && created_at) {
    auto held = tx.query_int(
        "SELECT COUNT(*) FROM activity_logs WHERE entity_type = 'member' AND entity_id = ? AND action_type = ? "
        "AND content IS ? AND actor_id IS ? AND created_at = ?",
        **member_id, *action_type, content, actor, *created_at);
    if (!held) return ApplyOutcome::failed(fmt::format("Failed to apply activity_log_created: {}", held.error()));
    if (held->value_or(0) > 0) return ApplyOutcome::applied();
  }

  const std::string metadata = sanitize_synced_metadata(json_str_or(data, "metadata", "{}"));
  auto inserted = tx.execute(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata, created_at, "
      "parsed_at, sync_published_at, origin, sync_event_uid) VALUES ('member', ?, ?, ?, ?, ?, "
      "COALESCE(?, datetime('now','localtime')), datetime('now','localtime'), datetime('now','localtime'), 'synced', ?)",
      **member_id, *action_type, content, actor, metadata, created_at, anchor.anchor);
  if (!inserted) return ApplyOutcome::failed(fmt::format("Failed to apply activity_log_created: {}", inserted.error()));
  return ApplyOutcome::applied();
}

}  // namespace corvalen::sync
