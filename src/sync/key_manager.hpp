// The account's sync keys in the credential store: one entry per key under the service
// "qvx_ai_match_sync_{name}" ("identity", "ephemeral", "ephemeral_prev") and the user
// "matchmaker_{account}", holding the private key in lowercase hex; the ephemeral key's creation
// time under "qvx_ai_match_key_meta"; and two device notes of the rotation: the ephemeral public
// key whose publication failed, and the ephemeral public keys seen of each peer. Private keys never
// leave this module but as wiped buffers. Thread-safe (each call reads or writes the store directly).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/crypto.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kMissingKeyText =
    "Failed to retrieve key from keychain: No matching entry found in secure storage";

// The stored bytes of key `key_name`; none when the entry does not exist; "Failed to create
// keyring entry: {}", "系统密钥链临时不可用，无法读取私钥: {}" or "Failed to decode key from hex: {}".
std::expected<std::optional<crypto::SecretBytes>, std::string> load_private_key(std::string_view key_name,
                                                                                 std::int64_t account_id);

// Writes the key as lowercase hex, replacing the entry; "Failed to create keyring entry: {}",
// "Failed to store key in keychain: {}".
std::expected<void, std::string> store_private_key(std::string_view key_name, std::int64_t account_id,
                                                   crypto::ByteView key);

struct IdentityKeyPair {
  crypto::Key32 private_key;  // the Ed25519 seed
  std::array<std::uint8_t, 32> public_key;
};

// The identity key pair from its stored 32-byte seed; kMissingKeyText when absent, "Invalid private
// key length" when not 32 bytes, else the loader's text.
std::expected<IdentityKeyPair, std::string> load_identity_keypair(std::int64_t account_id);

// The X25519 public key of the stored ephemeral private key; kMissingKeyText, "Invalid ephemeral
// private key length", else the loader's text.
std::expected<std::array<std::uint8_t, 32>, std::string> load_ephemeral_keypair(std::int64_t account_id);

// The raw bytes of a key that must exist (any length); kMissingKeyText when absent.
std::expected<crypto::SecretBytes, std::string> load_identity_private_key(std::string_view key_name,
                                                                          std::int64_t account_id);

// Copies the current ephemeral key to "ephemeral_prev": true; false (nothing written) when there is
// no readable current key; the store's text when the copy cannot be written.
std::expected<bool, std::string> archive_ephemeral_key(std::int64_t account_id);

// A new X25519 pair from the system's random source.
crypto::RawKeyPair generate_key_pair();

// The key metadata: the current ephemeral key's creation time (RFC 3339 UTC). Writing fails with
// "Failed to create key metadata entry: {}" or "系统密钥链写入失败，无法存储密钥元数据: {}"; reading gives
// none for a missing entry, or "Failed to create key metadata entry: {}" /
// "系统密钥链临时不可用，无法读取密钥元数据: {}".
std::expected<void, std::string> write_key_metadata(std::int64_t account_id, std::string_view value);
std::expected<std::optional<std::string>, std::string> read_key_metadata(std::int64_t account_id);

// The device's note that the ephemeral public key `public_key_hex` was made here but not published
// (a rotation whose upload failed); cleared once the keys are published. Failures are store texts.
std::expected<void, std::string> note_unpublished_ephemeral_key(std::int64_t account_id,
                                                                std::string_view public_key_hex);
std::expected<std::optional<std::string>, std::string> read_unpublished_ephemeral_key(std::int64_t account_id);
std::expected<void, std::string> clear_unpublished_ephemeral_key(std::int64_t account_id);

// How many ephemeral public keys of one peer are remembered (the newest ones).
inline constexpr std::size_t kRememberedPeerKeys = 4;

// Ephemeral public keys that account `account_id` has seen of peer `peer_id` (from the directory
// and from key_rotation events), newest first.
std::expected<std::vector<std::array<std::uint8_t, 32>>, std::string> remembered_peer_ephemeral_keys(
    std::int64_t account_id, std::int64_t peer_id);
// Adds (or moves to the front) one key of a peer, keeping the newest kRememberedPeerKeys.
std::expected<void, std::string> remember_peer_ephemeral_key(std::int64_t account_id, std::int64_t peer_id,
                                                             crypto::ByteView public_key);
// remember_peer_ephemeral_key, then the peer's keys as remembered_peer_ephemeral_keys reads them
// afterwards, from the one read of the note.
std::expected<std::vector<std::array<std::uint8_t, 32>>, std::string> remember_peer_ephemeral_key_listing(
    std::int64_t account_id, std::int64_t peer_id, crypto::ByteView public_key);

}  // namespace corvalen::sync
