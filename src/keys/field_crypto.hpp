// Single values kept encrypted under keys derived from the master key: the Base64 blob form
// (nonce ‖ AES-256-GCM ciphertext ‖ tag, docs/formats.md), the four field keys of an account with
// their memo and trial order, the plain-text tolerance for stored contact values, and the "q1:"
// form of deferred sync-queue payloads. Used by the member, salt and sync code. All routines
// block (a first derivation runs PBKDF2 with up to 600000 iterations) and are thread-safe.
// Routines without a KeyCustody argument use the process's key_custody().
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/crypto.hpp"

namespace corvalen::crypto {

class KeyCustody;

using CloudSalt = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlobMinimumSize = kAeadNonceSize + kAeadTagSize;  // 28
inline constexpr std::uint32_t kFieldKeyIterations = 600000;
inline constexpr std::uint32_t kLegacyFieldKeyIterations = 100000;
// The label of the field keys without a cloud salt (14 characters).
inline constexpr std::string_view kFieldKeyLabel = "crvl-fieldkey:";
inline constexpr std::string_view kQueuePrefix = "q1:";

// ---- blob -------------------------------------------------------------------------------------------

// The Base64 blob of `plain` under `key` with a fresh nonce. Failures "初始化加密器失败: {}",
// "加密失败" (not reachable with a 32-byte key).
std::expected<std::string, std::string> encrypt_to_base64(const Key32& key, ByteView plain);

// Opens nonce ‖ ciphertext ‖ tag (at least 12 bytes). Failures "初始化解密器失败: {}",
// "AES-GCM 认证失败" (wrong key, damaged data, or fewer than 16 bytes after the nonce).
std::expected<Bytes, std::string> aes_gcm_decrypt(const Key32& key, ByteView blob);

struct BlobDecryptError {
  enum class Kind { InvalidBase64, TooShort, AuthFailed, InvalidUtf8 };
  Kind kind;
  std::string detail;
  // "无效 Base64: {}", "数据长度不足: {}", "AES-GCM 认证失败: {}", "无效 UTF-8: {}".
  std::string to_string() const;
};

// The plaintext of a blob text; the empty text gives the empty text.
std::expected<std::string, BlobDecryptError> decrypt_from_base64(std::string_view text, const Key32& key);

// ---- field keys ---------------------------------------------------------------------------------------

// The 40 bytes cloud salt ‖ be64(account id): salt material of keys 1 and 2.
Bytes cloud_salt_material(std::int64_t account_id, const CloudSalt& salt);
// The label followed by the decimal account id: salt material of keys 3 and 4.
Bytes label_salt_material(std::int64_t account_id);

// The memoised PBKDF2 key of salt_material ‖ be32(iterations) under the master key. Failures:
// kNeedsCloudRecoveryText or the unavailable-store text of the master-key lookup.
std::expected<Key32, std::string> derive_field_key_cached(Bytes salt_material, std::uint32_t iterations);
// Key 1: the cloud salt and the account id, 600000 iterations.
std::expected<Key32, std::string> derive_member_field_key(std::int64_t account_id, const CloudSalt& salt);
// Key 4: the label and the account id, 100000 iterations.
std::expected<Key32, std::string> derive_legacy_field_key(std::int64_t account_id);
// Keys 3, 4 and, with a cloud salt, 1 and 2; the first failure stops the rest. A stop requested
// through `stop` ends it before the next key (those derived stay memoised): "已停止，其余密钥未派生".
std::expected<void, std::string> derive_all_field_keys(std::int64_t account_id, const std::optional<CloudSalt>& salt,
                                                       std::stop_token stop = {});

// The plaintext under the first of keys 1 to 4 that opens it; a key derivation failure ends the
// trial at once; none opening gives "四把密钥均无法解密（matchmaker_id={}, 长度={}）".
std::expected<std::string, std::string> try_legacy_keys(std::string_view text, std::int64_t account_id,
                                                        const CloudSalt& salt);

struct SensitiveDecryptOutcome {
  bool decryptable = false;      // false: no key opened it and it is no acceptable plain value
  std::string text;              // the value to use
  bool decrypted = false;        // false: passed as plain text (or empty)
  std::optional<std::size_t> pair_index;  // the (salt, account) pair whose key opened it
  bool looks_double_encrypted = false;    // the plaintext itself decodes as a blob
};

// Tries every (cloud salt, account id) pair in order, then the plain-text test of the field.
SensitiveDecryptOutcome decrypt_with_legacy_keys(std::string_view field, std::string_view value,
                                                 const std::vector<std::pair<CloudSalt, std::int64_t>>& pairs);

// Whether a stored value of `field` ("phone", "wechat", "qq", others) may be used as plain text.
// An "otherSocialMedia" value that is canonical Base64 of at least 28 bytes is taken as sealed.
bool is_plaintext_sensitive_value(std::string_view field, std::string_view value);
// A telephone-number shape: digits, spaces, "()+-" only, and 7 to 12 digits (less a leading 86).
bool is_phone_like(std::string_view value);

// Reads values written under keys 3 and 4; text that is no blob, or that neither key opens, comes
// back unchanged (with a warning).
std::expected<std::string, std::string> tolerant_decrypt(std::string_view text, std::int64_t account_id);

// ---- queue payloads ---------------------------------------------------------------------------------------

// HKDF-SHA256(salt "rlqd-spool-v7", ikm master key, info "sync-deferred-payload").
std::expected<Key32, std::string> derive_queue_key();
// "q1:" followed by the blob of the payload under the queue key.
std::expected<std::string, std::string> encrypt_queue_payload(std::string_view payload);

struct QueueDecryptError {
  enum class Kind { KeyUnavailable, Corrupt };
  Kind kind;
  std::string message;
};

// The payload of a stored text; a text without the "q1:" prefix is returned as it is.
std::expected<std::string, QueueDecryptError> decrypt_queue_payload(std::string_view stored);

// The same routines against a given custody (tests, tools).
std::expected<Key32, std::string> derive_queue_key(KeyCustody& custody);
std::expected<std::string, std::string> encrypt_queue_payload(KeyCustody& custody, std::string_view payload);
std::expected<std::string, QueueDecryptError> decrypt_queue_payload(KeyCustody& custody, std::string_view stored);
std::expected<std::string, std::string> try_legacy_keys(KeyCustody& custody, std::string_view text,
                                                        std::int64_t account_id, const CloudSalt& salt);
std::expected<void, std::string> derive_all_field_keys(KeyCustody& custody, std::int64_t account_id,
                                                       const std::optional<CloudSalt>& salt, std::stop_token stop = {});
SensitiveDecryptOutcome decrypt_with_legacy_keys(KeyCustody& custody, std::string_view field, std::string_view value,
                                                 const std::vector<std::pair<CloudSalt, std::int64_t>>& pairs);
std::expected<std::string, std::string> tolerant_decrypt(KeyCustody& custody, std::string_view text,
                                                         std::int64_t account_id);

}  // namespace corvalen::crypto
