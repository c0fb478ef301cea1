/*
 * Gathers the keys an envelope might open with, hands them to open_envelope and keeps what the
 * result teaches about the sender. The sender's directory key joins the stored note before the
 * attempt; a key announced by a rotation event joins it only after that event has opened. The
 * single-envelope overload loads the own keys and calls the batch one, which reuses
 * OwnEphemeralKeys::senders between calls. That map is changed without a lock, so one
 * OwnEphemeralKeys serves one thread at a time.
 */
#include "sync/envelope_opening.hpp"

#include <algorithm>
#include <vector>

#include "sync/key_manager.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::envelope";

}  // namespace

// False covers both an event without a usable key and a failed write; the batch opening takes true
// as the sign that the sender's cached keys are out of date.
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

std::expected<OwnEphemeralKeys, std::string> load_own_ephemeral_keys(std::int64_t own_id) {
  auto current = load_private_key("ephemeral", own_id);
  if (!current || !*current) {
    std::string cause = current ? std::string(kMissingKeyText) : current.error();
    return std::unexpected("Failed to get receiver private key: " + cause);
  }
  OwnEphemeralKeys keys{std::move(**current), std::nullopt, {}};
  // A previous key that cannot be read counts as none.
  if (auto previous = load_private_key("ephemeral_prev", own_id); previous && *previous)
    keys.previous = std::move(**previous);
  return keys;
}

// One memo serves the whole process, whatever the account: pairs are told apart by key bytes, not
// by account id.
EnvelopeKeyMemo& agreed_envelope_keys() {
  static EnvelopeKeyMemo memo;
  return memo;
}

void forget_agreed_envelope_keys() { agreed_envelope_keys().forget(); }

namespace {

// The keys remembered for the sender, after the directory's key has joined them (one read of the
// note when it can be written).
std::vector<std::array<std::uint8_t, 32>> remember_and_read(std::int64_t own_id, std::int64_t sender,
                                                            crypto::ByteView directory_key) {
  // A key of another length is not written, the note is only read. A failed write falls back to
  // that read too, and a failed read gives an empty list, so the opening still goes ahead with the
  // directory key alone.
  if (directory_key.size() == 32) {
    auto kept = remember_peer_ephemeral_key_listing(own_id, sender, directory_key);
    if (kept) return std::move(*kept);
    log::warn(kLogTarget, "[Sync] 记住 matchmaker {} 的临时公钥失败: {}", sender, kept.error());
  }
  if (auto known = remembered_peer_ephemeral_keys(own_id, sender)) return std::move(*known);
  return {};
}

}  // namespace

std::expected<OpenedEnvelope, OpenError> open_received_envelope(OwnEphemeralKeys& own_keys, std::int64_t own_id,
                                                                const EncryptedSyncEvent& envelope,
                                                                crypto::ByteView sender_identity_public_key,
                                                                crypto::ByteView sender_ephemeral_public_key) {
  std::vector<crypto::ByteView> own{own_keys.current.view()};
  if (own_keys.previous) own.push_back(own_keys.previous->view());

  std::vector<std::array<std::uint8_t, 32>> uncached;
  // Points at `uncached` or into a map entry; map nodes do not move, so it holds until the erase,
  // which has to stay after the opening.
  const std::vector<std::array<std::uint8_t, 32>>* remembered = &uncached;
  if (sender_ephemeral_public_key.size() == 32) {
    auto cached = own_keys.senders.find(envelope.sender_id);
    // An entry counts only for the directory key it was read with: a second envelope with the same
    // key skips the note, one with a changed key replaces the entry.
    if (cached == own_keys.senders.end() ||
        !std::equal(cached->second.directory.begin(), cached->second.directory.end(),
                    sender_ephemeral_public_key.begin(), sender_ephemeral_public_key.end())) {
      SenderEphemeralKeys keys;
      std::copy(sender_ephemeral_public_key.begin(), sender_ephemeral_public_key.end(), keys.directory.begin());
      keys.remembered = remember_and_read(own_id, envelope.sender_id, sender_ephemeral_public_key);
      cached = own_keys.senders.insert_or_assign(envelope.sender_id, std::move(keys)).first;
    }
    remembered = &cached->second.remembered;
  } else {
    uncached = remember_and_read(own_id, envelope.sender_id, sender_ephemeral_public_key);
  }
  // Directory key A with remembered A and B gives A, B; dropping the repeat avoids trying the same
  // pairs twice.
  std::vector<crypto::ByteView> sender_keys{sender_ephemeral_public_key};
  for (const auto& key : *remembered) {
    if (!std::equal(key.begin(), key.end(), sender_ephemeral_public_key.begin(), sender_ephemeral_public_key.end()))
      sender_keys.emplace_back(key);
  }

  std::size_t opened_with = 0;
  auto event =
      open_envelope(envelope, sender_identity_public_key, own, sender_keys, &opened_with, &agreed_envelope_keys());
  if (!event) return std::unexpected(std::move(event.error()));
  if (remember_key_rotation(own_id, *event)) own_keys.senders.erase(event->sender_id);
  // Index 0 is the current own key and 1 the previous one, the order in which `own` was filled.
  return OpenedEnvelope{std::move(*event), opened_with > 0};
}

std::expected<SyncEvent, OpenError> open_received_envelope(std::int64_t own_id, const EncryptedSyncEvent& envelope,
                                                           crypto::ByteView sender_identity_public_key,
                                                           crypto::ByteView sender_ephemeral_public_key) {
  auto own_keys = load_own_ephemeral_keys(own_id);
  if (!own_keys) return std::unexpected(OpenError{OpenError::Kind::Undecryptable, own_keys.error()});
  auto opened = open_received_envelope(*own_keys, own_id, envelope, sender_identity_public_key,
                                       sender_ephemeral_public_key);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->event);
}

}  // namespace corvalen::sync
