/*
 * Stores one confirmed identity key per peer in sync_pinned_identity_keys, each call on a
 * connection of its own from the pool, and hands the database's text back unchanged when acquiring
 * or querying fails.
 */
#include "sync/key_pins.hpp"

namespace corvalen::sync {

std::expected<void, std::string> pin_identity_key(const db::PoolHandle& pool, std::int64_t peer_id,
                                                  crypto::ByteView identity_public_key) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // Pinning a peer again takes the conflict branch: the row stays, its key is overwritten and
  // verified_at moves to the current UTC time, so the old key is not kept.
  auto done = (*conn)->execute(
      "INSERT INTO sync_pinned_identity_keys (peer_id, identity_public_key) VALUES (?, ?) "
      "ON CONFLICT(peer_id) DO UPDATE SET identity_public_key = excluded.identity_public_key, "
      "verified_at = datetime('now')",
      peer_id, crypto::hex_encode(identity_public_key));
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> pinned_identity_key(const db::PoolHandle& pool,
                                                                           std::int64_t peer_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto pinned =
      (*conn)->query_text("SELECT identity_public_key FROM sync_pinned_identity_keys WHERE peer_id = ?", peer_id);
  if (!pinned) return std::unexpected(pinned.error());
  return *pinned;
}

}  // namespace corvalen::sync
