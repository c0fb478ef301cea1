// Automatic rotation of the own ephemeral key, run inside the caller's task before a seal or a
// poll: the key's age from its metadata, the quiet window ("闸二": no rotation of a key that is only
// expiring while events were uploaded in the last 60 minutes), the rotation itself and the
// key_rotation event that tells the one receiver named by the caller. Outcomes are logged and,
// where they matter later, audited; the rotation never fails its caller. Callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

inline constexpr int kQuietWindowMinutes = 60;

// Republishes the keys of an earlier rotation whose publication failed, then classifies the own
// key's age and rotates an expiring (outside the quiet window) or expired key. Fails only when the
// age cannot be determined: the metadata's store text or "Invalid timestamp format: {}".
std::expected<void, std::string> check_own_key_before_publish(const db::PoolHandle& pool, std::int64_t account_id,
                                                              std::int64_t receiver_id);

// The two halves of that check, for a caller that keeps what it read for several seals: the
// republication of a key noted as unpublished (at most once a minute after a failure), and the age
// check of the own key created at `created_at` with the rotation it may start. The age check
// fails only with "Invalid timestamp format: {}".
void republish_noted_key(std::int64_t account_id, bool noted_unpublished);
std::expected<void, std::string> rotate_own_key_by_age(const db::PoolHandle& pool, std::int64_t account_id,
                                                       std::int64_t receiver_id, std::string_view created_at);

// The creation time of the own ephemeral key; a key never dated gets the current time stored now.
std::expected<std::string, std::string> load_key_created_at(std::int64_t account_id);

// One rotation attempt with its gate, logs, audits and key_rotation event to `receiver_id`.
void auto_rotate_ephemeral_key(const db::PoolHandle& pool, std::int64_t account_id, std::int64_t receiver_id,
                               std::string_view trigger, bool key_expired);

// The data object of a key_rotation event: the new public key in hex and its key_version, in order.
nlohmann::json key_rotation_data(std::string_view ephemeral_public_key_hex, std::int64_t key_version);

}  // namespace corvalen::sync
