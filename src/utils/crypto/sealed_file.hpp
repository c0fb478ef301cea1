// The at-rest form of an account database: "matchmaker_{id}.db" sealed into "matchmaker_{id}.db.enc"
// ("CVDB", version 1, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; docs/formats.md) under a
// key derived from the master key and the account id. Opening writes the plain file beside the
// sealed one; sealing replaces the sealed file and then deletes the plain file and its side files.
// Both block (file I/O and retry pauses). Sealing runs at most once at a time (a try-lock; a second
// caller fails at once). Failures are single sentences for the log and the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/file_system.hpp"
#include "utils/crypto.hpp"

namespace corvalen::crypto {

class KeyCustody;

inline constexpr std::uint8_t kSealedMagic[4] = {'C', 'V', 'D', 'B'};
inline constexpr std::uint8_t kSealedVersion = 1;
inline constexpr std::size_t kSealedHeaderSize = 4 + 1 + kAeadNonceSize;             // 17
inline constexpr std::size_t kSealedMinimumSize = kSealedHeaderSize + kAeadTagSize;  // 33

// What the sealing functions reach: key custody and the file system (process defaults when null).
struct SealingContext {
  KeyCustody* custody = nullptr;
  platform::FileSystem* fs = nullptr;
};

// HKDF-SHA256(salt "rlqd-v7", ikm master key, info be64(account id)) → 32 bytes; failure
// "HKDF expand 失败: {}".
std::expected<Key32, std::string> derive_db_key(const Key32& master_key, std::int64_t account_id);

// Opens the sealed file into the plain file beside it (the name without ".enc"); returns the
// plain file's path. The sealed file stays in place.
std::expected<std::filesystem::path, std::string> decrypt_database_file(const std::filesystem::path& sealed_path,
                                                                        std::int64_t account_id,
                                                                        SealingContext ctx = {});

// Seals the plain database (its pool closed and checkpointed by the caller) into "<name>.enc",
// then deletes the plain file, its "-wal" and its "-shm"; returns the sealed file's path.
std::expected<std::filesystem::path, std::string> encrypt_database_file(const std::filesystem::path& db_path,
                                                                        std::int64_t account_id,
                                                                        SealingContext ctx = {});

// One attempt, then one more after each pause; the last attempt's result.
std::error_code remove_with_retries(platform::FileSystem& fs, const std::filesystem::path& p,
                                    std::initializer_list<int> delays_ms);
std::error_code rename_with_retries(platform::FileSystem& fs, const std::filesystem::path& from,
                                    const std::filesystem::path& to, std::initializer_list<int> delays_ms);

}  // namespace corvalen::crypto
