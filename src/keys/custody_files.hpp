// The readers of the custody's own files on their own, without a custody: the key that binds
// "master_key_cache.json" to a device, the file's bytes opened under it, and the recovery marker
// "master_key_recovery.json". KeyCustody reads its files through them. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/crypto.hpp"

namespace corvalen::crypto {

// The key that seals "master_key_cache.json" to a device: PBKDF2 of the device id (100,000
// iterations, so a caller that reads many caches for one device derives it once).
std::expected<Key32, std::string> derive_device_cache_key(std::string_view device_id);
// The master key in the bytes of a "master_key_cache.json" under the device key; the failure text
// names the step that refused the bytes (JSON, Base64, length, decryption, UTF-8, hex).
std::expected<Key32, std::string> open_master_key_cache(ByteView file_bytes, const Key32& device_key);
// The time of the last restore from the backup in the bytes of "master_key_recovery.json": its
// unsigned "last_recovery_ts"; none for anything else.
std::optional<std::uint64_t> read_recovery_marker(ByteView file_bytes);

}  // namespace corvalen::crypto
