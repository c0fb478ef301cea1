// The account's sync keys in the credential store: one entry per key under the service
// "qvx_ai_match_sync_{name}" and the user "matchmaker_{account}", holding the private key in hex.
// Reading only, so far: the raw private key and the Ed25519 identity key pair. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/crypto.hpp"

namespace corvalen::sync {

// The stored bytes of key `key_name` ("identity", "ephemeral", ...); none when the entry does not
// exist; "Failed to create keyring entry: {}", "系统密钥链临时不可用，无法读取私钥: {}" or
// "Failed to decode key from hex: {}" otherwise.
std::expected<std::optional<crypto::SecretBytes>, std::string> load_private_key(std::string_view key_name,
                                                                                 std::int64_t account_id);

struct IdentityKeyPair {
  crypto::Key32 private_key;  // the Ed25519 seed
  std::array<std::uint8_t, 32> public_key;
};

// The identity key pair from its stored 32-byte seed; "Failed to retrieve key from keychain: No
// matching entry found in secure storage" when absent, "Invalid private key length" when not 32 bytes.
std::expected<IdentityKeyPair, std::string> load_identity_keypair(std::int64_t account_id);

}  // namespace corvalen::sync
