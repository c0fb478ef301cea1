// Sealing one serialized event for one receiving account: the own-key check (which may rotate the
// own ephemeral key first), the receiver's public keys from the caller's cache or the directory,
// gate one (no sealing to a receiver key 83 days old or older), then key agreement, encryption
// and signature. Runs inside the caller's task; the cache is the caller's and serves one seal at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "sync/envelope.hpp"

namespace corvalen::sync {

// What a seal keeps of a receiver's published keys.
struct CachedReceiverKey {
  crypto::Bytes ephemeral_public_key;
  std::string created_at;  // as the directory gave it; empty when it gave none
};
using ReceiverKeyCache = std::map<std::int64_t, CachedReceiverKey>;

inline constexpr std::string_view kReceiverKeyRotationPending = "receiver_key_rotation_pending";

// Why a seal failed. The message is the text of the failing step; for the two deferrable kinds it
// begins with "receiver_key_rotation_pending: " or "receiver_public_keys_missing: ".
struct SealError {
  enum class Kind {
    ReceiverKeyRotationPending,  // gate one refused the receiver's key
    ReceiverPublicKeysMissing,   // the directory has no keys for the receiver
    Failed,                      // anything else (own keys, relay, cryptography)
  };
  Kind kind;
  std::string message;
};

// The blob and signature of one envelope for `receiver_id`, or the first failing step's error.
// Writes nothing to the database except what a rotation started by the own-key check writes.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, std::int64_t sender_id,
                                                               std::int64_t receiver_id);

}  // namespace corvalen::sync
