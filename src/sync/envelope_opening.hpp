// Opening an envelope addressed to this device's account with the keys the device holds: its own
// current and previous ephemeral private keys, and every ephemeral public key of the sender it has
// seen. The sender's directory key and the key announced by a key_rotation event are remembered
// per sender, so envelopes sealed before the sender rotated still open. Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sync/envelope.hpp"

namespace corvalen::sync {

// The sender's ephemeral public keys to try on its envelopes: the directory's, then the ones
// remembered for it.
struct SenderEphemeralKeys {
  std::array<std::uint8_t, 32> directory{};
  std::vector<std::array<std::uint8_t, 32>> remembered;
};

// The account's own ephemeral private keys, read once for a batch of envelopes, and each sender's
// keys as the batch's first envelope of that sender remembered and read them: the note of
// remembered keys lives in the credential store, a file read that would otherwise come twice per
// envelope. A key rotation of a sender drops its entry, so the next envelope reads the note again.
struct OwnEphemeralKeys {
  crypto::SecretBytes current;
  std::optional<crypto::SecretBytes> previous;  // none also when it could not be read
  std::map<std::int64_t, SenderEphemeralKeys> senders;
};

// Reads the current (required) and previous (optional) ephemeral private keys of `own_id`;
// "Failed to get receiver private key: {}" when the current one is missing or unreadable.
std::expected<OwnEphemeralKeys, std::string> load_own_ephemeral_keys(std::int64_t own_id);

// An opened envelope, and whether it took the previous own key to open it.
struct OpenedEnvelope {
  SyncEvent event;
  bool with_previous_key = false;
};

// `open_received_envelope` with own keys the caller has already read (and keeps for the batch).
std::expected<OpenedEnvelope, OpenError> open_received_envelope(OwnEphemeralKeys& own_keys, std::int64_t own_id,
                                                                const EncryptedSyncEvent& envelope,
                                                                crypto::ByteView sender_identity_public_key,
                                                                crypto::ByteView sender_ephemeral_public_key);

// Verifies, opens and parses `envelope` for account `own_id`. `sender_identity_public_key` and
// `sender_ephemeral_public_key` are the sender's keys as the directory gives them now. A missing
// own ephemeral key is Undecryptable with "Failed to get receiver private key: {}".
std::expected<SyncEvent, OpenError> open_received_envelope(std::int64_t own_id, const EncryptedSyncEvent& envelope,
                                                           crypto::ByteView sender_identity_public_key,
                                                           crypto::ByteView sender_ephemeral_public_key);

// The envelope keys agreed by the openings above, held for the account's session: each pair of
// an own ephemeral key and a sender's ephemeral key is agreed once, not once per envelope. A pair
// is found by both keys' bytes, so a rotated own key or sender key simply agrees anew.
EnvelopeKeyMemo& agreed_envelope_keys();
// Wipes them (the logout).
void forget_agreed_envelope_keys();

// Remembers the new key of a key_rotation event (its data's "ephemeral_public_key", 64 hex digits)
// for the event's sender; other events and malformed keys are ignored. True when a key was taken.
bool remember_key_rotation(std::int64_t own_id, const SyncEvent& event);

}  // namespace corvalen::sync
