// The page's commands over the logged-in account's sync keys: create (`init_sync_keys`), check
// after login (`ensure_sync_keys`), show (`get_own_key_fingerprint`), compare another account's
// published key (`verify_key_fingerprint`) and rotate by hand (`rotate_ephemeral_key`). They fail
// with plain message texts. All but the comparison act only on the logged-in account.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"

namespace corvalen {

enum class EnsureKeysStatus { AlreadyPresent, Initialized, Repaired, Diverged };

// "already_present", "initialized", "repaired", "diverged".
std::string_view ensure_keys_status_text(EnsureKeysStatus status);

struct KeyFingerprintResult {
  EnsureKeysStatus status;
  std::string fingerprint;
  // {"status","fingerprint"} in this order.
  nlohmann::ordered_json to_json() const;
};

// New identity and ephemeral pairs, stored and published; the new fingerprint.
std::expected<std::string, std::string> init_sync_keys(std::int64_t matchmaker_id);
// Creates missing keys, republishes keys the directory lacks (or a rotation left unpublished), and
// reports a directory whose ephemeral key differs from the local one.
std::expected<KeyFingerprintResult, std::string> ensure_sync_keys(std::int64_t matchmaker_id);
// The fingerprint of the stored identity key.
std::expected<std::string, std::string> get_own_key_fingerprint(std::int64_t matchmaker_id);
// Whether `scanned` equals the fingerprint of the account's published identity key (ASCII case
// ignored, nothing trimmed).
std::expected<bool, std::string> verify_key_fingerprint(std::int64_t matchmaker_id, std::string_view scanned);
// The manual rotation; "Ephemeral key rotated successfully".
std::expected<std::string, std::string> rotate_ephemeral_key(const SharedPool& shared, std::int64_t matchmaker_id);

void register_sync_keys_commands(Catalogue& catalogue);

}  // namespace corvalen
