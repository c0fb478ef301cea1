#include "sync/sync_hooks/member_created.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "domain/audit.hpp"
#include "runtime/kicked_drain.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks";
constexpr std::string_view kMemberCreated = "member_created";
constexpr std::string_view kMemberDeleted = "member_deleted";

// The audit of one member event's delivery attempt: its type and payload.
std::string member_audit_type(std::string_view event_type, const std::optional<std::string>& error) {
  return fmt::format("sync.{}.{}", event_type, error ? "failure" : "success");
}
nlohmann::ordered_json member_audit_details(std::int64_t receiver_id, const std::optional<std::string>& error) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (error) details["error"] = *error;
  details["receiver_id"] = receiver_id;
  return details;
}

// The warning of a member event that did not reach the relay, naming what the event does.
void warn_member_sync_failed(std::string_view event_type, std::string_view error) {
  log::warn(kTarget, "[Sync Hook] Member {} sync failed (non-blocking): {}",
            event_type == kMemberDeleted ? "deleted" : "created", error);
}

// The senders a member drain pass serves, each with the pool of its latest kick.
using MemberDrainTarget = std::map<std::int64_t, db::PoolHandle>;

std::vector<std::string> member_row_types() { return {std::string(kMemberCreated), std::string(kMemberDeleted)}; }

// Whether the sender has rows that wait on a client's handover receipt: what the member drain
// delivered may have opened their gate.
bool has_handover_gated_rows(const db::PoolHandle& pool, std::int64_t sender_id) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto found = (*conn)->query_int(
      "SELECT EXISTS (SELECT 1 FROM sync_deferred_events WHERE sender_id = ? AND awaiting_handover_uid IS NOT NULL)",
      sender_id);
  return found && found->value_or(0) != 0;
}

// What the latest pass did for each sender it served, with the pass's number (passes run one at a
// time and are numbered as the drain numbers them, from 1), for the callers that wait for it.
struct ServedPasses {
  std::mutex mutex;
  runtime::KickedDrain<MemberDrainTarget>::Ticket passes = 0;
  std::map<std::int64_t, std::pair<runtime::KickedDrain<MemberDrainTarget>::Ticket, DrainSummary>> by_sender;
};

// Never destroyed: a drain let go at the process's exit may still reach it.
ServedPasses& served_passes() {
  static auto* served = new ServedPasses();
  return *served;
}

void deliver_member_rows(MemberDrainTarget target) {
  runtime::KickedDrain<MemberDrainTarget>::Ticket pass = 0;
  {
    std::lock_guard lock(served_passes().mutex);
    pass = ++served_passes().passes;
  }
  for (const auto& [sender_id, pool] : target) {
    if (runtime::cancel_requested()) return;
    DrainScope scope;
    scope.event_types = member_row_types();
    scope.lanes = kMemberDeliveryLanes;
    scope.on_attempt = [&pool, sender_id](const DrainAttempt& attempt) {
      std::optional<std::string> error;
      if (attempt.error) {
        error = std::string(*attempt.error);
        warn_member_sync_failed(attempt.event_type, *error);
      }
      // Written here, in the lane that sent it: a burst of writes posts no job per attempt.
      record_audit_event_or_log(pool, member_audit_type(attempt.event_type, error), sender_id, std::nullopt,
                                member_audit_details(attempt.receiver_id, error));
    };
    // No time budget: the pass is the only sender of member rows. A run that used its claims
    // budget is followed by the next at once, so that a burst leaves right after its writes and
    // none of it waits for the polling tick; the pass ends when no member row is claimable or at
    // the stop of the account's tasks.
    DrainSummary summary;
    for (;;) {
      auto drained = drain_outbound_queue(std::chrono::nanoseconds::max(), pool, sender_id, scope);
      if (!drained) {
        log::warn(kTarget, "[Sync] 客户事件排空失败（sender={}）: {}", sender_id, drained.error());
        break;
      }
      summary += *drained;
      if (!drained->claims_used_up || runtime::cancel_requested()) break;
    }
    {
      std::lock_guard lock(served_passes().mutex);
      served_passes().by_sender.insert_or_assign(sender_id, std::pair{pass, summary});
    }
    // A transfer's notices wait on the receipt of the client they follow; the queue's other rows
    // are the polling loop's drain's.
    if (summary.delivered > 0 && has_handover_gated_rows(pool, sender_id)) kick_outbound_drain();
  }
}

// Waiting on the relay may take long: a thread of its own, not a pool worker.
runtime::KickedDrain<MemberDrainTarget>& member_drain() {
  static auto* drain = new runtime::KickedDrain<MemberDrainTarget>(
      "member_delivery_drain", runtime::KickedDrain<MemberDrainTarget>::RunsOn::OwnThread, deliver_member_rows,
      [](MemberDrainTarget& pending, MemberDrainTarget&& kicked) {
        for (auto& [sender_id, pool] : kicked) pending.insert_or_assign(sender_id, std::move(pool));
      });
  return *drain;
}

}  // namespace

std::expected<QueuedMemberEvent, MemberQueueError> queue_member_event(db::Connection& conn, std::string_view event_type,
                                                                      nlohmann::json payload, std::int64_t sender_id,
                                                                      std::int64_t receiver_id) {
  SyncEvent event = new_sync_event(event_type, std::move(payload), sender_id);
  auto enqueued = queue_stamped_event(conn, event, sender_id, receiver_id);
  if (!enqueued) return std::unexpected(MemberQueueError{enqueued.error().over_budget(), enqueued.error().message});
  if (!enqueued->queued)
    return std::unexpected(MemberQueueError{false, fmt::format("事件 {} 未能写入待发队列", event.event_id)});
  return QueuedMemberEvent{std::move(event), std::move(enqueued->plaintext), sender_id, receiver_id};
}

void audit_unqueued_member_event(const db::PoolHandle& pool, std::string_view event_type, std::int64_t sender_id,
                                 std::int64_t receiver_id, const std::string& error) {
  warn_member_sync_failed(event_type, error);
  post_audit_event(pool, member_audit_type(event_type, error), sender_id, std::nullopt,
                    member_audit_details(receiver_id, error));
}

void kick_member_delivery(db::PoolHandle pool, std::int64_t sender_id) {
  member_drain().kick(MemberDrainTarget{{sender_id, std::move(pool)}});
}

std::optional<DrainSummary> deliver_member_rows_now(db::PoolHandle pool, std::int64_t sender_id,
                                                    std::chrono::milliseconds wait) {
  auto& drain = member_drain();
  const auto ticket = drain.kick(MemberDrainTarget{{sender_id, std::move(pool)}});
  if (!drain.wait_served(ticket, wait)) return std::nullopt;
  std::lock_guard lock(served_passes().mutex);
  auto found = served_passes().by_sender.find(sender_id);
  if (found == served_passes().by_sender.end() || found->second.first < ticket) return std::nullopt;
  return found->second.second;
}

DrainScope rows_other_than_members() {
  DrainScope scope;
  scope.event_types = member_row_types();
  scope.all_but = true;
  return scope;
}

std::expected<void, std::string> publish_event_from_backfill(std::string event_id, nlohmann::json data,
                                                             const db::PoolHandle& pool, std::int64_t sender_id,
                                                             std::int64_t receiver_id) {
  SyncEvent event = new_member_created_event(std::move(data), sender_id, std::move(event_id));
  return publish_event_to_receivers(std::move(event), pool, sender_id, receiver_id);
}

}  // namespace corvalen::sync
