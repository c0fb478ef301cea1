#include "sync/sync_hooks/member_created.hpp"

#include <utility>

#include "domain/audit.hpp"
#include "runtime/task_owner.hpp"
#include "sync/sync_event.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks";

}  // namespace

void on_member_created_hook(const db::PoolHandle& pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id) {
  SyncEvent event = new_sync_event("member_created", std::move(payload), sender_id);
  auto published = publish_event_to_receivers(std::move(event), pool, sender_id, receiver_id);
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (published) {
    details["receiver_id"] = receiver_id;
    spawn_audit_event(pool, "sync.member_created.success", sender_id, std::nullopt, std::move(details));
    return;
  }
  log::warn(kTarget, "[Sync Hook] Member created sync failed (non-blocking): {}", published.error());
  details["error"] = published.error();
  details["receiver_id"] = receiver_id;
  spawn_audit_event(pool, "sync.member_created.failure", sender_id, std::nullopt, std::move(details));
}

void spawn_member_sync_hook(db::PoolHandle pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id) {
  runtime::account_tasks().spawn("member_created_sync", [pool = std::move(pool), payload = std::move(payload), sender_id, receiver_id]() mutable {
    on_member_created_hook(pool, std::move(payload), sender_id, receiver_id);
  });
}

std::expected<void, std::string> publish_event_from_backfill(std::string event_id, nlohmann::json data,
                                                             const db::PoolHandle& pool, std::int64_t sender_id,
                                                             std::int64_t receiver_id) {
  SyncEvent event = new_member_created_event(std::move(data), sender_id, std::move(event_id));
  return publish_event_to_receivers(std::move(event), pool, sender_id, receiver_id);
}

}  // namespace corvalen::sync
