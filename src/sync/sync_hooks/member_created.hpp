// The outbound hook of member writes. A write queues its member event inside its own transaction
// (queue_member_event: Lamport stamp and queue row on the writer's connection), so the event
// commits or rolls back with the change it carries and survives whatever happens to the process
// after the commit; after the commit the write kicks the one member drain (kick_member_delivery),
// so that it never waits for the relay. What the drain does not deliver stays queued for its next
// pass (the polling tick kicks one, also after a restart). Thread-safe; never reports back
// to its caller. Also the publication of a member event under a fixed id, which the backfills and
// the republish send so that a repeated run repeats its ids.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/sync_event.hpp"
#include "sync/sync_hooks/deferred.hpp"

namespace corvalen::sync {

// A member event written to the outbound queue, as its delivery needs it.
struct QueuedMemberEvent {
  SyncEvent event;        // stamped with its Lamport value
  std::string plaintext;  // what the queue row holds, sealed for the receiver
  std::int64_t sender_id = 0;
  std::int64_t receiver_id = 0;
};

// Why a member event was not queued: over the payload budget for good, or a step that may pass
// (the queue row not writable, the clock not advanced, the serializer), with the text saying why.
struct MemberQueueError {
  bool over_budget = false;
  std::string message;
};

// Wraps `payload` in a new `event_type` event ("member_created", or "member_deleted" for a client
// set to 已删除) from `sender_id` to `receiver_id`, stamps it and writes its queue row on `conn`,
// inside the caller's transaction. Nothing is sent here.
std::expected<QueuedMemberEvent, MemberQueueError> queue_member_event(db::Connection& conn, std::string_view event_type,
                                                                      nlohmann::json payload, std::int64_t sender_id,
                                                                      std::int64_t receiver_id);

// How many member uploads the member drain has on their way to the relay at once: against a relay
// far away a burst leaves about this many times as fast as with one, while each client's events
// still reach it one after another in their order.
inline constexpr std::size_t kMemberDeliveryLanes = 6;

// After the commit of a write that queued a member event of `sender_id` in `pool`'s database: kicks
// the member drain (runtime::KickedDrain, a thread of its own while kicks are pending, with up to
// kMemberDeliveryLanes lanes beside it while a run sends; all stopped and joined at logout). The member drain is the one sender of queued member rows: the polling tick,
// the manual sync (also after a restore exchange), the retry of a client's delivery and the
// transfer kick it or wait for it, and the other drains of the queue leave member rows out
// (rows_other_than_members); only publish_event_from_backfill sends a fixed-id event in its
// caller's task (the republish drain runs one republish at a time). A pass
// delivers the sender's due "member_created" / "member_deleted" rows (drain_outbound_queue: leases,
// seal with the receivers' keys read once a lane, upload, settling), the rows of different clients
// side by side in kMemberDeliveryLanes lanes and those of one client one after another in order,
// run after run while a run used its whole claims budget, so that no due row waits for a tick;
// it writes the audit "sync.<event_type>.success" ({"receiver_id"}) or, after the warning
// "[Sync Hook] Member created sync failed (non-blocking): {}" (for a delete "Member deleted"),
// "sync.<event_type>.failure" ({"error","receiver_id"}) of each attempt under the sender's
// account. Once it delivered something while rows of the sender wait on a handover receipt, it
// kicks the queue's other drain (kick_outbound_drain). Kicks during a pass make at most one more
// pass, so at most kMemberDeliveryLanes member uploads are in flight at a time, and never two of
// one client.
void kick_member_delivery(db::PoolHandle pool, std::int64_t sender_id);

// For a caller that reports what was delivered (the manual sync, the retry of a client's delivery,
// the transfer): kicks the member drain and waits up to `wait` for the pass that serves the kick to
// end; what that pass did for the sender. None when the wait ran out first (the pass goes on; its
// rows are then still in flight or queued) or a logout dropped the kick.
std::optional<DrainSummary> deliver_member_rows_now(db::PoolHandle pool, std::int64_t sender_id,
                                                    std::chrono::milliseconds wait);

// The scope of every drain of the queue but the member drain: every row but the member rows.
DrainScope rows_other_than_members();

// The audit of a member event that could not be queued (the write still stands): the warning and
// the failure record with the reason, as a failed delivery writes them.
void audit_unqueued_member_event(const db::PoolHandle& pool, std::string_view event_type, std::int64_t sender_id,
                                 std::int64_t receiver_id, const std::string& error);

// Publishes `data` as a "member_created" event with exactly `event_id` from `sender_id` to
// `receiver_id` (publish_event_to_receivers), in the calling task. Success only when the relay now
// holds the event; an event left in the queue under a reason, refused or never queued is the
// error text saying why.
std::expected<void, std::string> publish_event_from_backfill(std::string event_id, nlohmann::json data,
                                                             const db::PoolHandle& pool, std::int64_t sender_id,
                                                             std::int64_t receiver_id);

}  // namespace corvalen::sync
