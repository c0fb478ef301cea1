// The one routine that replaces an account's ephemeral key: a compare-and-swap claims the next
// generation on sync_metadata.key_version, then a new X25519 pair is made, the outgoing private key
// is archived as "ephemeral_prev", the new one stored with its creation time, and the public keys
// published. A publication that fails is noted on the device and retried by
// `republish_unpublished_keys`. No lock of its own: the compare-and-swap is the only guard between
// concurrent rotations. Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db_pool/db_pool.hpp"
#include "utils/crypto.hpp"

namespace corvalen::sync {

struct RotatedEphemeralKey {
  crypto::Key32 private_key;
  std::array<std::uint8_t, 32> public_key{};
  std::int64_t key_version = 0;
};

// A failed rotation. CasLost: the counter moved between its read and its write (another rotation
// won, or there is no sync_metadata row); the message then contains "CAS failed".
struct RotationError {
  enum class Kind { CasLost, Failed };
  Kind kind;
  std::string message;
  bool cas_lost() const { return kind == Kind::CasLost; }
};

// The account's key_version as it stands (none without a row): the generation a rotation on this
// database, in this process or another, moves on before it stores the new key. The database's text
// on failure.
std::expected<std::optional<std::int64_t>, std::string> read_key_version(db::Connection& conn, std::int64_t account_id);

// Reads key_version (0 without a row) and moves it on by one where it still holds that value;
// "CAS: failed to read key_version: {}", "CAS: failed to update key_version: {}", or (CasLost)
// "CAS failed: another device already rotated key (expected version {})".
std::expected<std::int64_t, RotationError> increment_key_version_cas(const db::PoolHandle& pool,
                                                                     std::int64_t account_id);

// The whole rotation; the first failing step ends it and nothing done before is undone. A failed
// upload leaves the new key in use, noted as unpublished.
std::expected<RotatedEphemeralKey, RotationError> rotate_ephemeral_key_cas(const db::PoolHandle& pool,
                                                                           std::int64_t account_id);

// Publishes the current public keys when a rotation's publication is noted as outstanding, and
// clears the note; false when there was nothing to publish. The note stays on failure.
std::expected<bool, std::string> republish_unpublished_keys(std::int64_t account_id);

// Publishes the account's current identity and ephemeral public keys and clears any note of an
// outstanding publication; the loader's or the upload's text.
std::expected<void, std::string> publish_own_public_keys(std::int64_t account_id);

}  // namespace corvalen::sync
