// The outbound hook of member writes: hands a created or edited member to the sync towards the one
// account that must hold it, in the background, so that the write never waits for the relay.
// Thread-safe; never reports back to its caller. Also the publication of a member event under a
// fixed id, which the backfills and the republish send so that a repeated run repeats its ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

// Takes the payload (build_member_payload_with_attachments) of a "member_created" event from
// `sender_id` to `receiver_id`, runs on_member_created_hook on a detached thread and returns at once.
void spawn_member_sync_hook(db::PoolHandle pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id);

// Wraps the payload in a new "member_created" event and publishes it to the receiver
// (publish_event_to_receivers), then starts the audit write "sync.member_created.success"
// ({"receiver_id"}) or, after a warning, "sync.member_created.failure" ({"error","receiver_id"}),
// both under the sender's account. What an undelivered event leaves is its queue row and receipt.
void on_member_created_hook(const db::PoolHandle& pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id);

// Publishes `data` as a "member_created" event with exactly `event_id` from `sender_id` to
// `receiver_id` (publish_event_to_receivers), in the calling task. Success only when the relay now
// holds the event; an event left in the queue under a reason, refused or never queued is the
// error text saying why.
std::expected<void, std::string> publish_event_from_backfill(std::string event_id, nlohmann::json data,
                                                             const db::PoolHandle& pool, std::int64_t sender_id,
                                                             std::int64_t receiver_id);

}  // namespace corvalen::sync
