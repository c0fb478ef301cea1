// The password-protected backup file ".qvx_bak": one account database file encrypted with
// AES-256-GCM under a key derived from the backup password (version 2) or from the password and the
// account's 32-byte cloud salt (version 3). The byte layout is in docs/formats.md. A file is opened
// whole in memory (open_backup) or as it is read (open_backup_streamed, the import's way, which
// looks at the header's first 33 bytes before anything else is read). Stateless and safe from any
// thread; each key derivation costs 600,000 PBKDF2 iterations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "utils/crypto.hpp"

namespace corvalen::backup {

// The account's 32-byte cloud salt.
using CloudSalt = crypto::Key32;

inline constexpr std::string_view kMagic = "QVXK";
inline constexpr std::uint8_t kVersionPasswordOnly = 2;
inline constexpr std::uint8_t kVersionCloudSalt = 3;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kSaltOffset = 5;
inline constexpr std::size_t kNonceOffset = kSaltOffset + kSaltSize;                     // 21
inline constexpr std::size_t kCiphertextOffset = kNonceOffset + crypto::kAeadNonceSize;  // 33
inline constexpr std::uint32_t kPbkdf2Iterations = 600000;
inline constexpr std::string_view kHkdfInfo = "backup_v3";

// Version 3 key: HKDF-SHA256 over the PBKDF2 key of the password, with the cloud salt as HKDF salt.
// Fails only when OpenSSL itself cannot run the derivation.
std::expected<crypto::Key32, std::string> derive_backup_key_v3(std::string_view password, crypto::ByteView salt,
                                                               const CloudSalt& cloud_salt);
// Version 2 key: PBKDF2-HMAC-SHA256 of the password alone.
std::expected<crypto::Key32, std::string> derive_backup_key_v2(std::string_view password, crypto::ByteView salt);

// The whole file: version 3 when a cloud salt is given, else version 2. CRYPTO_ERROR on failure.
AppResult<crypto::Bytes> seal_backup(crypto::ByteView plain, std::string_view password,
                                     const std::optional<CloudSalt>& cloud_salt);
// The whole file of `version` with the given 16-byte key salt, sealed under the key derived from it.
AppResult<crypto::Bytes> seal_backup_with_key(crypto::ByteView plain, std::uint8_t version, crypto::ByteView salt,
                                              const crypto::Key32& key);
// The plaintext of a file; a version 3 file needs the cloud salt. The failures are the
// UNKNOWN_ERROR and CRYPTO_ERROR texts of the format checks and of the authentication.
AppResult<crypto::Bytes> open_backup(crypto::ByteView file, std::string_view password,
                                     const std::optional<CloudSalt>& cloud_salt);

// The parts of a file that its opening reads: the version, the key salt, the nonce and the
// sealed bytes (views into the file).
struct BackupHeader {
  std::uint8_t version = 0;
  crypto::ByteView salt;
  crypto::ByteView nonce;
  crypto::ByteView sealed;
};
// The format checks of open_backup, in its order and with its failures; `have_cloud_salt` says
// whether a version 3 file can be opened here.
AppResult<BackupHeader> read_backup_header(crypto::ByteView file, bool have_cloud_salt);
// The authenticated decryption of a checked file under its derived key; CRYPTO_ERROR as open_backup.
AppResult<crypto::Bytes> open_backup_with_key(const BackupHeader& header, const crypto::Key32& key);

// The key of a checked file: version 3 from the password and `cloud_salt` (which the header check
// made sure of), version 2 from the password alone. CRYPTO_ERROR "初始化解密器失败: {}" when the
// derivation itself fails.
AppResult<crypto::Key32> derive_backup_key(const BackupHeader& header, std::string_view password,
                                           const std::optional<CloudSalt>& cloud_salt);

// Where a streamed opening takes the sealed bytes from (the next ones into the buffer, 0 at their
// end) and gives the plaintext to; their failures come back unchanged.
using ReadSealed = std::function<AppResult<std::size_t>(std::span<std::uint8_t>)>;
using WritePlain = std::function<AppResult<void>(crypto::ByteView)>;
// The block in which a streamed opening reads and decrypts.
inline constexpr std::size_t kStreamBlock = 1 << 20;
// Opens the sealed bytes that follow a checked header as they are read, block by block, holding
// back the last 16 bytes for the tag: the same outcome as open_backup_with_key on the whole file,
// in memory of two blocks. Plaintext goes to `write` before the tag is checked at the end, so the
// caller keeps it unused until this succeeds. Returns the number of plaintext bytes.
AppResult<std::uint64_t> open_backup_streamed(const BackupHeader& header, const crypto::Key32& key,
                                              const ReadSealed& read, const WritePlain& write);
// The two blocks a streamed opening reads and decrypts in. A caller that opens many files keeps
// one and hands it to each opening, which then allocates nothing of that size; the plaintext
// block holds the last plaintext until the buffers end (they wipe it then) or the next opening.
struct StreamBuffers {
  crypto::Bytes sealed;
  crypto::SecretBytes plain;
};
AppResult<std::uint64_t> open_backup_streamed(const BackupHeader& header, const crypto::Key32& key,
                                              const ReadSealed& read, const WritePlain& write,
                                              StreamBuffers& buffers);

// The logged-in account's cloud salt when one may be used; every reason for none counts alike.
std::optional<CloudSalt> usable_cloud_salt();

// seal_backup / open_backup with the logged-in account's cloud salt when one may be used.
AppResult<crypto::Bytes> encrypt_backup_file(crypto::ByteView plain, std::string_view password);
AppResult<crypto::Bytes> decrypt_backup_file(crypto::ByteView file, std::string_view password);

// SHA-256 of the bytes as 64 lower-case hex digits (the digest of the whole encrypted file).
std::string backup_digest(crypto::ByteView bytes);

}  // namespace corvalen::backup
