// The process's copy of the logged-in account's 32-byte cloud salt, bound to that account: a salt
// cached for one account is never handed out while another is bound. The database lifecycle binds
// and unbinds; fetching (and the disk copy) put salts in through store_cached_salt; every user of
// the salt asks current_cloud_salt. The commands get_salt_status and clear_cloud_salt read and
// empty it (commands/cloud_salt/salt_state). Thread-safe: a reader-writer lock around the cache,
// the bound account an atomic outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "utils/crypto.hpp"

namespace corvalen {

using SaltClock = std::chrono::system_clock;

// The answer of the salt commands: {"available","expired","revoked","expiresAt"[,"deviceError"]}.
struct CloudSaltStatus {
  bool available = false;
  bool expired = false;
  bool revoked = false;
  std::optional<std::string> expires_at;
  std::optional<std::string> device_error;  // the member is left out when none

  nlohmann::ordered_json to_json() const;
  static CloudSaltStatus none() { return {}; }
};
void to_json(nlohmann::ordered_json& j, const CloudSaltStatus& s);

// The bound account's salt; UNKNOWN_ERROR when no account is bound, none is cached, the cached one
// belongs to another account, or it has expired.
AppResult<crypto::Key32> current_cloud_salt();
// Waits until current_cloud_salt() answers with a salt (one is stored for the bound account) or
// `stop` is requested; true when the salt is there.
bool wait_for_cloud_salt(std::stop_token stop);
// Moves the binding to a positive `account_id`; a salt of the previous binding is dropped.
void bind_salt_account(std::int64_t account_id);
// Ends the binding and empties the cache (the disk copy stays).
void unbind_salt_account();
// The account bound now (0: none).
std::int64_t salt_bound_account();

// Replaces the cache with `salt`, stamped with the account bound at this moment.
AppResult<void> store_cached_salt(const crypto::Key32& salt, SaltClock::time_point expires_at);
// Empties the cache (the binding and the disk copy stay).
AppResult<void> clear_cached_salt();
// Whether a salt with this expiry has expired now: expiry earlier than the current instant.
bool salt_expired(SaltClock::time_point expires_at);
// An expiry as RFC 3339 UTC text with the offset "+00:00".
std::string salt_expiry_text(SaltClock::time_point expires_at);
// The status of the cached salt, whatever account it belongs to.
AppResult<CloudSaltStatus> cached_salt_status();

}  // namespace corvalen
