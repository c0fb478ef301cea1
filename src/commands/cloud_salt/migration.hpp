// The one-time migration of the sensitive contact values in members' extended profiles from the
// legacy per-owner field keys to the member field keys under the logged-in account's cloud salt:
// batches of ten owners, one transaction each, a tracking table so that a run after a failure skips
// committed fields, and the settings flag that refuses a second run. Administrators only.
// Called by the IPC command below; blocking (key derivations), no state of its own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "keys/field_crypto.hpp"

namespace corvalen {

class Catalogue;
class SharedPool;

struct CloudSaltMigrationResult {
  std::uint32_t total_members = 0;  // distinct owners visited
  std::uint32_t migrated_fields = 0;
  std::uint32_t batches = 0;
};
void to_json(nlohmann::ordered_json& j, const CloudSaltMigrationResult& r);

// Owners per batch transaction.
inline constexpr std::size_t kMigrationBatchOwners = 10;

// The reason of the refusal of a second run (`AppError::reason`), which the page takes as done.
inline constexpr std::string_view kAlreadyMigratedReason = "cloud_salt_already_migrated";

// Re-encrypts the legacy-key values of "phone", "wechat", "qq", "otherSocialMedia" in `profile`
// under the owner's member field key; returns how many. Fields in `done`, non-text or empty
// values are passed over; a value that no legacy key opens, or that fails its check, is logged and
// left as it is.
std::uint32_t reencrypt_member_fields(nlohmann::ordered_json& profile, std::int64_t owner_id, std::int64_t member_id,
                                      const crypto::CloudSalt& cloud_salt, const std::set<std::string>& done);

// The whole migration with its gate, its flag and its audit events.
AppResult<CloudSaltMigrationResult> run_cloud_salt_migration(const SharedPool& shared);

void register_cloud_salt_migration_commands(Catalogue& catalogue);

}  // namespace corvalen
