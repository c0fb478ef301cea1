/*
 * Replaces an account's ephemeral key in a fixed order: claim the next key_version in the
 * database, write the new key to the credential store, then upload the public half. The claim
 * comes first so that a rotation that loses the counter never touches the stored keys. After it
 * nothing is rolled back, so a failure midway leaves the counter ahead of the key. A failed upload
 * leaves a note, which republish_unpublished_keys later answers with an upload of the stored keys.
 */
#include "sync/key_rotation.hpp"

#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::key_rotation";

std::unexpected<RotationError> failed(std::string message) {
  return std::unexpected(RotationError{RotationError::Kind::Failed, std::move(message)});
}

}  // namespace

std::expected<std::optional<std::int64_t>, std::string> read_key_version(db::Connection& conn, std::int64_t account_id) {
  return conn.query_int("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", account_id);
}

std::expected<std::int64_t, RotationError> increment_key_version_cas(const db::PoolHandle& pool,
                                                                     std::int64_t account_id) {
  auto conn = pool->acquire();
  if (!conn) return failed("CAS: failed to read key_version: " + conn.error());
  auto read = read_key_version(**conn, account_id);
  if (!read) return failed("CAS: failed to read key_version: " + read.error());
  // Without a row this is 0, but the UPDATE below then matches nothing, so the call ends as
  // CasLost and creates no first version.
  std::int64_t version = read->value_or(0);
  // The WHERE clause repeats the value just read. With 7 read, the row becomes 8 only while it
  // still holds 7; if another rotation has already made it 8, no row matches and nothing is
  // written.
  auto st = (*conn)->prepare(
      "UPDATE sync_metadata SET key_version = ?, key_rotation_at = datetime('now','localtime') "
      "WHERE matchmaker_id = ? AND key_version = ?");
  if (!st) return failed("CAS: failed to update key_version: " + st.error());
  st->bind_all(version + 1, account_id, version);
  if (auto ran = st->run(); !ran) return failed("CAS: failed to update key_version: " + ran.error());
  // changes() reports on the last write of this connection, so it has to be asked before another
  // statement runs on it.
  if ((*conn)->changes() == 0)
    return std::unexpected(RotationError{
        RotationError::Kind::CasLost,
        fmt::format("CAS failed: another device already rotated key (expected version {})", version)});
  return version + 1;
}

std::expected<void, std::string> publish_own_public_keys(std::int64_t account_id) {
  // Both keys are loaded before the upload, so a missing or malformed one ends the call with
  // nothing sent.
  auto identity = load_identity_keypair(account_id);
  if (!identity) return std::unexpected(identity.error());
  auto ephemeral = load_ephemeral_keypair(account_id);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  if (auto uploaded = upload_public_keys(identity->public_key, *ephemeral, account_id); !uploaded)
    return std::unexpected(uploaded.error());
  if (auto cleared = clear_unpublished_ephemeral_key(account_id); !cleared)
    log::warn(kLogTarget, "[Sync] 清除未发布公钥标记失败 matchmaker={}: {}", account_id, cleared.error());
  return {};
}

std::expected<RotatedEphemeralKey, RotationError> rotate_ephemeral_key_cas(const db::PoolHandle& pool,
                                                                           std::int64_t account_id) {
  log::info(kLogTarget, "[Sync] Starting key rotation for matchmaker {}", account_id);
  auto version = increment_key_version_cas(pool, account_id);
  if (!version) return std::unexpected(version.error());
  log::info(kLogTarget, "[Sync] CAS succeeded, key_version → {} for matchmaker {}", *version, account_id);

  crypto::RawKeyPair fresh = generate_key_pair();
  // Must come before the store below, which replaces the "ephemeral" entry and with it the
  // outgoing private key. A false result, no readable current key, does not stop the rotation.
  auto archived = archive_ephemeral_key(account_id);
  if (!archived) return failed(archived.error());
  if (*archived) log::info(kLogTarget, "[Sync] Archived previous ephemeral key for matchmaker {}", account_id);
  // The private key is stored before its public half is uploaded, so peers cannot be given a key
  // that this device failed to keep.
  if (auto stored = store_private_key("ephemeral", account_id, fresh.private_key.view()); !stored)
    return failed(stored.error());
  if (auto dated = write_key_metadata(account_id, timefmt::rfc3339_utc()); !dated) return failed(dated.error());
  auto identity = load_identity_keypair(account_id);
  if (!identity) return failed(identity.error());
  if (auto uploaded = upload_public_keys(identity->public_key, fresh.public_key, account_id); !uploaded) {
    // The new key is in use here while peers still seal to the old one: remember to publish it.
    if (auto noted = note_unpublished_ephemeral_key(account_id, crypto::hex_encode(fresh.public_key)); !noted)
      log::warn(kLogTarget, "[Sync] 记录未发布公钥失败 matchmaker={}: {}", account_id, noted.error());
    return failed(uploaded.error());
  }
  if (auto cleared = clear_unpublished_ephemeral_key(account_id); !cleared)
    log::warn(kLogTarget, "[Sync] 清除未发布公钥标记失败 matchmaker={}: {}", account_id, cleared.error());
  log::info(kLogTarget, "[Sync] Key rotation completed for matchmaker {} (key_version={})", account_id, *version);
  return RotatedEphemeralKey{fresh.private_key, fresh.public_key, *version};
}

std::expected<bool, std::string> republish_unpublished_keys(std::int64_t account_id) {
  auto note = read_unpublished_ephemeral_key(account_id);
  if (!note) return std::unexpected(note.error());
  // Only the note's presence counts here: what gets uploaded is the ephemeral key now in the
  // store, not the hex text in the note.
  if (!*note) return false;
  log::info(kLogTarget, "[Sync] Republishing public keys of an earlier rotation for matchmaker {}", account_id);
  if (auto published = publish_own_public_keys(account_id); !published) return std::unexpected(published.error());
  log::info(kLogTarget, "[Sync] Republished public keys for matchmaker {}", account_id);
  return true;
}

}  // namespace corvalen::sync
