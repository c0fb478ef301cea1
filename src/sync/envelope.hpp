// The per-receiver envelope of a sync event: X25519 key agreement of the two ephemeral keys,
// HKDF-SHA256 to the envelope key, ChaCha20-Poly1305 over the event's JSON bytes (blob = nonce ‖
// ciphertext ‖ tag), an Ed25519 signature of the blob by the sender's identity key; and the
// receiving side's checks with their "[Security]" records. Byte layout in docs/formats.md.
// Thread-safe; the sealing functions log nothing. The only state is on the receiving side: a
// memo of sender identity keys that passed the curve point check (public keys), and the envelope
// keys a caller's EnvelopeKeyMemo holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/sync_event.hpp"
#include "utils/crypto.hpp"

namespace corvalen::sync {

// HKDF salt of the envelope key.
inline constexpr std::string_view kEnvelopeKeySalt = "q7rr_mesh_k4";
// Nonce and tag around the ciphertext.
inline constexpr std::size_t kEnvelopeOverhead = crypto::kAeadNonceSize + crypto::kAeadTagSize;

// The envelope for one receiver, as uploaded to and read from the relay.
struct EncryptedSyncEvent {
  std::string event_id;
  std::int64_t sender_id = 0;
  std::int64_t receiver_id = 0;
  std::string encrypted_payload;  // lowercase hex of the blob
  std::string signature;          // lowercase hex of the 64 signature bytes
  std::optional<std::string> created_at;  // the relay's storage time; never sent when uploading

  // The upload body: the five header fields in order, without created_at.
  nlohmann::ordered_json to_upload_json() const;
  // Every field, created_at included when present.
  nlohmann::ordered_json to_json() const;
  // Reads one envelope of a relay reply; a missing or mistyped member gives "invalid envelope: {}".
  static std::expected<EncryptedSyncEvent, std::string> from_json(const nlohmann::json& value);
};

// X25519 of a 32-byte private key and a 32-byte public key. "Invalid sender private key length",
// "Invalid receiver public key length"; "X25519 key agreement failed: {}" for a key the library
// refuses or an all-zero shared secret (a low-order public key).
std::expected<crypto::Key32, std::string> compute_shared_secret(crypto::ByteView private_key,
                                                                crypto::ByteView public_key);

// HKDF-SHA256 (salt "q7rr_mesh_k4", empty info) to 32 bytes; "HKDF expansion failed: {}".
std::expected<crypto::Key32, std::string> derive_envelope_key(crypto::ByteView shared_secret);

// nonce (12 fresh random bytes) ‖ ChaCha20 ciphertext ‖ Poly1305 tag; "Invalid encryption key length",
// "Encryption failed: {}".
std::expected<crypto::Bytes, std::string> encrypt_payload(crypto::ByteView plaintext, crypto::ByteView key);

// Ed25519 signature of `message`; "Invalid identity private key length".
std::expected<std::array<std::uint8_t, 64>, std::string> sign_envelope(crypto::ByteView message,
                                                                       crypto::ByteView identity_private_key);

// True for a valid signature, false for a well-formed one that does not verify (logged at warning);
// "Invalid public key length", "Invalid signature length", "Invalid public key format: {}".
std::expected<bool, std::string> verify_envelope_signature(crypto::ByteView message, crypto::ByteView signature,
                                                           crypto::ByteView identity_public_key);

// Opens a blob with the own ephemeral private key and the sender's ephemeral public key; every
// refusal is logged with "[Security]" and returned as its text (table in docs/formats.md).
std::expected<std::string, std::string> decrypt_envelope_payload(crypto::ByteView blob,
                                                                 crypto::ByteView own_ephemeral_private_key,
                                                                 crypto::ByteView sender_ephemeral_public_key);

// The two byte strings of one sealed envelope.
struct SealedPayload {
  crypto::Bytes blob;
  std::array<std::uint8_t, 64> signature{};
};

// Seals serialized event bytes for one receiver: shared secret, envelope key, encryption, signature
// over the blob. The first failing step's text.
std::expected<SealedPayload, std::string> seal_payload(std::string_view plaintext,
                                                       crypto::ByteView own_ephemeral_private_key,
                                                       crypto::ByteView receiver_ephemeral_public_key,
                                                       crypto::ByteView identity_private_key);

// The envelope of a sealed payload, both byte strings in lowercase hex.
EncryptedSyncEvent make_envelope(std::string event_id, std::int64_t sender_id, std::int64_t receiver_id,
                                 const SealedPayload& sealed);

// Why a received envelope was refused.
struct OpenError {
  enum class Kind {
    Malformed,           // the payload is not hexadecimal
    MalformedSignature,  // the signature is not hexadecimal
    SignatureError,      // the signature could not be checked (key or signature length or format)
    BadSignature,        // the signature did not verify
    Undecryptable,  // no pair of own private key and sender public key opened it
    InvalidEvent,   // the plaintext is not a valid sync event
    TooDeep,        // the plaintext nests deeper than the JSON reader's limit
    SenderMismatch, // the plaintext names another sender than the envelope
  };
  Kind kind;
  std::string message;
};

// Envelope keys already agreed, by the pair of keys each was agreed from (the own ephemeral
// private key and the sender's ephemeral public key): a receiver that opens many envelopes of the
// same senders agrees each pair's key once instead of once per envelope (an X25519 agreement,
// whose loading of the private key computes its public key as well, and HKDF: most of an
// opening's work beside the signature check). Only agreements that succeeded are kept; at most
// kCapacity pairs, the oldest making way. Every key it holds, the private keys it compares with
// included, is wiped when it leaves. Thread-safe.
class EnvelopeKeyMemo {
 public:
  static constexpr std::size_t kCapacity = 64;

  std::optional<crypto::Key32> find(crypto::ByteView own_private_key, crypto::ByteView sender_public_key) const;
  void keep(crypto::ByteView own_private_key, crypto::ByteView sender_public_key, const crypto::Key32& envelope_key);
  // Wipes and drops every pair (the logout).
  void forget();
  std::size_t size() const;

 private:
  struct Pair {
    crypto::Key32 own_private_key;
    std::array<std::uint8_t, 32> sender_public_key{};
    crypto::Key32 envelope_key;
  };
  mutable std::mutex mutex_;
  std::vector<Pair> pairs_;  // oldest first
};

// The receiving side's order: hex decoding, the signature with the sender's identity key before any
// decryption, then every own ephemeral private key (current first, then previous) against every
// known ephemeral public key of the sender (in the order given), then the event parser, then the
// plaintext's sender against the envelope's. The pairs of keys are tried without a log line each;
// Undecryptable carries the current own key's last refusal and is logged by the caller, once.
// `opened_with`, when given, receives the index of the own private key that opened the blob;
// `agreed`, when given, holds the envelope keys of pairs agreed before and keeps the new ones.
std::expected<SyncEvent, OpenError> open_envelope(const EncryptedSyncEvent& envelope,
                                                  crypto::ByteView sender_identity_public_key,
                                                  std::span<const crypto::ByteView> own_ephemeral_private_keys,
                                                  std::span<const crypto::ByteView> sender_ephemeral_public_keys,
                                                  std::size_t* opened_with = nullptr,
                                                  EnvelopeKeyMemo* agreed = nullptr);

}  // namespace corvalen::sync
