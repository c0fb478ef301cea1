// The identity keys of peer accounts that the user confirmed on this device by their fingerprint:
// one pinned key per peer account, kept in the account database. Envelopes of a peer whose
// directory key no longer matches its pin are held until the user verifies again. Blocking;
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db_pool/db_pool.hpp"
#include "utils/crypto.hpp"

namespace corvalen::sync {

// Pins `identity_public_key` for `peer_id`, replacing an earlier pin.
std::expected<void, std::string> pin_identity_key(const db::PoolHandle& pool, std::int64_t peer_id,
                                                  crypto::ByteView identity_public_key);

// The pinned key of `peer_id` (lowercase hex), none when the user never verified that peer here.
std::expected<std::optional<std::string>, std::string> pinned_identity_key(const db::PoolHandle& pool,
                                                                           std::int64_t peer_id);

}  // namespace corvalen::sync
