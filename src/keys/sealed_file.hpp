// The at-rest form of an account database: "matchmaker_{id}.db" sealed into "matchmaker_{id}.db.enc"
// ("CVDB", version 1, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; docs/formats.md) under a
// key derived from the master key and the account id. Opening writes the plain file beside the
// sealed one; sealing puts a new sealed file over the old one in one rename and then deletes the
// plain file and its side files. Both block (file I/O, and retry pauses for a file that exists but
// cannot be removed or renamed). Sealing runs at most once at a time (a try-lock; a second caller
// fails at once). Failures are single sentences for the log and the page; opening also tells its
// caller what kind of failure it was.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_system.hpp"
#include "utils/large_buffer.hpp"
#include "utils/crypto.hpp"

namespace corvalen {

// The side file of `db_path` with its extension "db" replaced, e.g. "db.enc", "db-wal".
std::filesystem::path db_side_file(const std::filesystem::path& db_path, std::string_view extension);

}  // namespace corvalen

namespace corvalen::crypto {

class KeyCustody;

inline constexpr std::uint8_t kSealedMagic[4] = {'C', 'V', 'D', 'B'};
inline constexpr std::uint8_t kSealedVersion = 1;
inline constexpr std::size_t kSealedHeaderSize = 4 + 1 + kAeadNonceSize;             // 17
inline constexpr std::size_t kSealedMinimumSize = kSealedHeaderSize + kAeadTagSize;  // 33

// When a sealing's plain files go, once the sealed file is in place. Now: each is removed before
// the sealing returns. Behind (the logout, which a user waits for): each leaves its name before the
// sealing returns, renamed to a temporary of this process beside it (".{name}.{pid}-{n}.tmp"), and
// is removed right after as process work, since freeing a large file's blocks takes tens of
// milliseconds; so is the old sealed file, which keeps such a second name across the rename that
// replaces it. The process's end waits for that (runtime::shut_down_background_work), and the
// start's clean-up removes such files of a process that was killed first. Behind applies only on
// the process's own file system; with an injected one the files go Now.
enum class PlainRemoval { Now, Behind };

// What the sealing functions reach: key custody and the file system (process defaults when null),
// and when sealing removes the plain files.
struct SealingContext {
  KeyCustody* custody = nullptr;
  platform::FileSystem* fs = nullptr;
  PlainRemoval plain_removal = PlainRemoval::Now;
};

// HKDF-SHA256(salt "rlqd-v7", ikm master key, info be64(account id)) → 32 bytes; failure
// "HKDF expand 失败: {}".
std::expected<Key32, std::string> derive_db_key(const Key32& master_key, std::int64_t account_id);

// The checks of a whole at-rest file before any key is needed: "加密文件过短或损坏",
// "不是有效的 CVDB 加密文件（魔数校验失败）", "不支持的 CVDB 版本: {}".
std::expected<void, std::string> check_sealed_header(ByteView sealed);
using SealedHeader = std::array<std::uint8_t, kSealedHeaderSize>;

// Encrypts in place: `buffer` holds the plain database followed by 16 spare bytes and ends up as
// ciphertext ‖ tag; the result is the header ("CVDB", 1, a fresh nonce) that precedes them in the
// file. One copy of the database in memory. Failures "初始化加密器失败: {}", "数据库文件加密失败".
std::expected<SealedHeader, std::string> seal_database_in_place(const Key32& file_key, std::span<std::uint8_t> buffer);
// Why an opening failed, for the caller to decide what happens to the files; `message` is the
// sentence for the log and the page.
struct OpenError {
  enum class Kind {
    Damaged,    // the sealed file is not one (too short, magic, version) or does not authenticate
    KeyLost,    // the master key is gone and must come back from the cloud escrow
    FileHeld,   // the old plain file can be neither removed nor moved aside
    Transient,  // anything that may pass (the key store, a read, the temporary file): files untouched
  };
  Kind kind;
  std::string message;
};

// Decrypts a checked at-rest file in place; the plain bytes are the result's span (inside
// `sealed`, after the header). Failures: Transient "初始化解密器失败: {}" (the cipher did not start),
// Damaged "数据库文件解密失败（密钥不匹配或文件已损坏）" (the tag does not check).
std::expected<std::span<std::uint8_t>, OpenError> open_database_in_place(const Key32& file_key,
                                                                         std::span<std::uint8_t> sealed);

// Opens the sealed file into the plain file beside it (the name without ".enc"); returns the
// plain file's path. The sealed file stays in place. On the process's own file system the sealed
// file is mapped and decrypted block by block into the temporary plain file (removed again when
// the tag does not check); an injected file system reads it into memory first.
std::expected<std::filesystem::path, OpenError> decrypt_database_file(const std::filesystem::path& sealed_path,
                                                                      std::int64_t account_id,
                                                                      SealingContext ctx = {});

// Seals the plain database (its pool closed and checkpointed by the caller) into "<name>.enc":
// written to "<name>.enc.tmp", then renamed over the old sealed file, so that one of the two is
// always whole; then deletes the plain file, its "-wal" and its "-shm" (as `ctx.plain_removal`
// says). Returns the sealed path. On the process's own file system the plain file is mapped and
// sealed block by block; an injected file system reads it into memory and seals it there.
std::expected<std::filesystem::path, std::string> encrypt_database_file(const std::filesystem::path& db_path,
                                                                        std::int64_t account_id,
                                                                        SealingContext ctx = {});

// Seals a database held in memory straight into `sealed_path` under the account's key, the same way
// (written beside it, renamed over it), for a copy that is never to lie on disk in plain. `file`
// holds kSealedHeaderSize bytes of room, the database, then kAeadTagSize spare bytes; it becomes
// the sealed file in place.
std::expected<void, std::string> seal_database_to_file(std::span<std::uint8_t> file,
                                                       const std::filesystem::path& sealed_path,
                                                       std::int64_t account_id, SealingContext ctx = {});

// One attempt, then one more after each pause; the last attempt's result. A file that is not there
// counts as removed at once (success, no pause); a rename whose source is not there fails at once.
std::error_code remove_with_retries(platform::FileSystem& fs, const std::filesystem::path& p,
                                    std::initializer_list<int> delays_ms);
std::error_code rename_with_retries(platform::FileSystem& fs, const std::filesystem::path& from,
                                    const std::filesystem::path& to, std::initializer_list<int> delays_ms);

}  // namespace corvalen::crypto
