// The outbound hook of member writes: hands a created or edited member to the sync towards the one
// account that must hold it, in the background, so that the write never waits for the relay.
// Thread-safe; never reports back to its caller.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

// Takes the payload (build_member_payload_with_attachments) of a "member_created" event from
// `sender_id` to `receiver_id` and returns at once.
void spawn_member_sync_hook(db::PoolHandle pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id);

}  // namespace corvalen::sync
