#include "sync/sync_hooks/member_created.hpp"

#include <utility>

#include <fmt/format.h>

#include "domain/audit.hpp"
#include "runtime/task_owner.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks";

void audit_member_event(const db::PoolHandle& pool, std::string_view event_type, std::int64_t sender_id,
                        std::int64_t receiver_id, const std::optional<std::string>& error) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (error) details["error"] = *error;
  details["receiver_id"] = receiver_id;
  spawn_audit_event(pool, fmt::format("sync.{}.{}", event_type, error ? "failure" : "success"), sender_id,
                    std::nullopt, std::move(details));
}

}  // namespace

std::expected<QueuedMemberEvent, MemberQueueError> queue_member_event(db::Connection& conn, std::string_view event_type,
                                                                      nlohmann::json payload, std::int64_t sender_id,
                                                                      std::int64_t receiver_id) {
  SyncEvent event = new_sync_event(event_type, std::move(payload), sender_id);
  auto enqueued = publish_stamped_event(conn, event, sender_id, receiver_id);
  if (!enqueued) return std::unexpected(MemberQueueError{enqueued.error().over_budget(), enqueued.error().message});
  if (!enqueued->queued)
    return std::unexpected(MemberQueueError{false, fmt::format("事件 {} 未能写入待发队列", event.event_id)});
  return QueuedMemberEvent{std::move(event), std::move(enqueued->plaintext), sender_id, receiver_id};
}

void audit_unqueued_member_event(const db::PoolHandle& pool, std::string_view event_type, std::int64_t sender_id,
                                 std::int64_t receiver_id, const std::string& error) {
  log::warn(kTarget, "[Sync Hook] Member created sync failed (non-blocking): {}", error);
  audit_member_event(pool, event_type, sender_id, receiver_id, error);
}

void spawn_queued_member_delivery(db::PoolHandle pool, QueuedMemberEvent queued) {
  runtime::account_tasks().spawn("member_created_sync", [pool = std::move(pool), queued = std::move(queued)] {
    // A drain that took the row first delivers it; a second upload would only race its receipt.
    if (!claim_queued_event(pool, queued.event.event_id)) return;
    log::info(kTarget, "[Sync] Processing {} event {} for matchmaker {}", queued.event.event_type,
              queued.event.event_id, queued.sender_id);
    auto delivered = deliver_stamped_event(queued.event, queued.plaintext, pool, queued.sender_id, queued.receiver_id);
    if (delivered) {
      audit_member_event(pool, queued.event.event_type, queued.sender_id, queued.receiver_id, std::nullopt);
      return;
    }
    log::warn(kTarget, "[Sync Hook] Member created sync failed (non-blocking): {}", delivered.error());
    audit_member_event(pool, queued.event.event_type, queued.sender_id, queued.receiver_id, delivered.error());
  });
}

std::expected<void, std::string> publish_event_from_backfill(std::string event_id, nlohmann::json data,
                                                             const db::PoolHandle& pool, std::int64_t sender_id,
                                                             std::int64_t receiver_id) {
  SyncEvent event = new_member_created_event(std::move(data), sender_id, std::move(event_id));
  return publish_event_to_receivers(std::move(event), pool, sender_id, receiver_id);
}

}  // namespace corvalen::sync
