#include "sync/key_manager.hpp"

#include <fmt/format.h>

#include "platform/credential_store.hpp"

namespace corvalen::sync {

std::expected<std::optional<crypto::SecretBytes>, std::string> load_private_key(std::string_view key_name,
                                                                                 std::int64_t account_id) {
  auto entry = platform::credential_store().entry(fmt::format("qvx_ai_match_sync_{}", key_name),
                                                  fmt::format("matchmaker_{}", account_id));
  if (!entry) return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  auto text = entry->get_password();
  if (!text) {
    if (text.error().no_entry()) return std::optional<crypto::SecretBytes>{};
    return std::unexpected("系统密钥链临时不可用，无法读取私钥: " + text.error().message);
  }
  auto bytes = crypto::hex_decode(*text);
  crypto::wipe(*text);
  if (!bytes) return std::unexpected("Failed to decode key from hex: " + bytes.error());
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes(std::move(*bytes)));
}

std::expected<IdentityKeyPair, std::string> load_identity_keypair(std::int64_t account_id) {
  auto stored = load_private_key("identity", account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected("Failed to retrieve key from keychain: No matching entry found in secure storage");
  if ((*stored)->view().size() != 32) return std::unexpected("Invalid private key length");
  crypto::Key32 seed((*stored)->view());
  auto public_key = crypto::ed25519_public_of(seed);
  if (!public_key) return std::unexpected(public_key.error());
  return IdentityKeyPair{seed, *public_key};
}

}  // namespace corvalen::sync
