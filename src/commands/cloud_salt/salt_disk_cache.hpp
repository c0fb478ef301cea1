// "salt_cache.json": the account's cloud salt kept between runs, encrypted under a key that only
// this installation can rebuild (the master key and the device fingerprint) and stamped with the
// account it belongs to. Written by every successful salt fetch, loaded back into the process cache
// at login and by the command load_salt_from_disk. One file per installation. Blocking; the file
// itself is unlocked (it is replaced atomically, so a reader sees the old or the new content).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "commands/catalogue.hpp"
#include "domain/salt.hpp"
#include "error.hpp"

namespace corvalen {

inline constexpr std::string_view kSaltCacheFile = "salt_cache.json";

// SipHash-1-3 (key 0, 0) of the device id's bytes and 0xFF, as a signed integer; 0 without a device id.
std::int64_t device_fingerprint();

struct DiskSalt {
  crypto::Key32 salt;
  SaltClock::time_point expires_at;
};

// Writes folder/"salt_cache.json" for `account_id` (nothing, with a warning, for an id below 1).
AppResult<void> write_salt_disk_cache(const std::filesystem::path& folder, const crypto::Key32& salt,
                                      SaltClock::time_point expires_at, std::int64_t account_id);
// The salt of `account_id` from the file; none when there is no usable one (missing, another
// account's, expired: then deleted); an error when it cannot be read or opened (the file stays).
AppResult<std::optional<DiskSalt>> read_salt_disk_cache(const std::filesystem::path& folder, std::int64_t account_id);
// Loads the bound account's disk copy into the process cache and reports it.
AppResult<CloudSaltStatus> load_cloud_salt_from_disk();

// load_salt_from_disk.
void register_salt_disk_cache_commands(Catalogue& catalogue);

}  // namespace corvalen
