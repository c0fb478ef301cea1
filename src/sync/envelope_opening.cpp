#include "sync/envelope_opening.hpp"

#include <algorithm>
#include <vector>

#include "sync/key_manager.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::envelope";

}  // namespace

bool remember_key_rotation(std::int64_t own_id, const SyncEvent& event) {
  if (event.event_type != "key_rotation" || !event.data.is_object()) return false;
  auto it = event.data.find("ephemeral_public_key");
  if (it == event.data.end() || !it->is_string()) return false;
  auto key = crypto::hex_decode(it->get<std::string>());
  if (!key || key->size() != 32) return false;
  if (auto kept = remember_peer_ephemeral_key(own_id, event.sender_id, *key); !kept) {
    log::warn(kLogTarget, "[Sync] 记住 matchmaker {} 的新临时公钥失败: {}", event.sender_id, kept.error());
    return false;
  }
  return true;
}

std::expected<SyncEvent, OpenError> open_received_envelope(std::int64_t own_id, const EncryptedSyncEvent& envelope,
                                                           crypto::ByteView sender_identity_public_key,
                                                           crypto::ByteView sender_ephemeral_public_key) {
  auto current = load_private_key("ephemeral", own_id);
  if (!current || !*current) {
    std::string cause = current ? std::string(kMissingKeyText) : current.error();
    return std::unexpected(OpenError{OpenError::Kind::Undecryptable, "Failed to get receiver private key: " + cause});
  }
  // A previous key that cannot be read counts as none.
  auto previous = load_private_key("ephemeral_prev", own_id);
  std::vector<crypto::ByteView> own{(*current)->view()};
  if (previous && *previous) own.push_back((*previous)->view());

  if (sender_ephemeral_public_key.size() == 32) {
    if (auto kept = remember_peer_ephemeral_key(own_id, envelope.sender_id, sender_ephemeral_public_key); !kept)
      log::warn(kLogTarget, "[Sync] 记住 matchmaker {} 的临时公钥失败: {}", envelope.sender_id, kept.error());
  }
  std::vector<std::array<std::uint8_t, 32>> remembered;
  if (auto known = remembered_peer_ephemeral_keys(own_id, envelope.sender_id)) remembered = std::move(*known);
  std::vector<crypto::ByteView> sender_keys{sender_ephemeral_public_key};
  for (const auto& key : remembered) {
    if (!std::equal(key.begin(), key.end(), sender_ephemeral_public_key.begin(), sender_ephemeral_public_key.end()))
      sender_keys.emplace_back(key);
  }

  auto event = open_envelope(envelope, sender_identity_public_key, own, sender_keys);
  if (event) remember_key_rotation(own_id, *event);
  return event;
}

}  // namespace corvalen::sync
