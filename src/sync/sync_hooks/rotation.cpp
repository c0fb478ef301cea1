/*
 * Keeps the account's ephemeral key usable ahead of a seal or poll: a new key whose publication
 * failed is offered again, then the stored creation time is classified and may start a rotation. A
 * rotation passes the quiet-window gate, then a compare-and-swap, and only after that is announced
 * to one receiver. Failures of the retry, the rotation or the announcement end in logs, so the
 * caller carries on with whatever key is current. The state held here is the per-account map of
 * failed republications, guarded by one mutex and gone when the process ends.
 */
#include "sync/sync_hooks/rotation.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "domain/audit.hpp"
#include "sync/envelope.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_age.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/key_rotation.hpp"
#include "sync/sync_event.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::sync_hooks::rotation";
constexpr std::uint32_t kKeyRotationUploadAttempts = 5;
// How often a seal or a poll retries the publication of a rotation that could not publish: an
// unreachable relay would otherwise cost every seal of a drain the upload's retries.
constexpr std::chrono::seconds kRepublishInterval{60};

// The time of the last failed republication per account.
std::mutex& republish_mutex() {
  static std::mutex m;
  return m;
}
// Touched only under republish_mutex(). An account has an entry only while its last attempt
// failed, and steady_clock keeps a change of the wall clock from stretching or cutting the wait.
std::map<std::int64_t, std::chrono::steady_clock::time_point>& republish_failures() {
  static std::map<std::int64_t, std::chrono::steady_clock::time_point> m;
  return m;
}

// No entry means due at once. After a failure noted at second 100, second 159 is refused and
// second 160 is allowed. The lock covers only the lookup, so a slow publication does not hold up
// the check for other accounts.
bool republish_due(std::int64_t account_id) {
  std::lock_guard lock(republish_mutex());
  auto it = republish_failures().find(account_id);
  return it == republish_failures().end() || std::chrono::steady_clock::now() - it->second >= kRepublishInterval;
}

// Called after the attempt, so the 60 seconds run from its end, not its start. Success removes the
// entry, which lets a key noted later be tried without any wait.
void note_republish_outcome(std::int64_t account_id, bool published) {
  std::lock_guard lock(republish_mutex());
  if (published) republish_failures().erase(account_id);
  else republish_failures()[account_id] = std::chrono::steady_clock::now();
}

// The uploads of the whole database within the quiet window.
std::expected<std::int64_t, std::string> recent_uploads(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected("查询出站台账失败: " + conn.error());
  // The bound modifier is "-60 minutes", and SQLite's datetime('now', ...) gives UTC text, so the
  // comparison relies on uploaded_at being stored in that same form.
  auto count = (*conn)->query_int("SELECT COUNT(*) FROM sync_uploaded_events WHERE uploaded_at > datetime('now', ?)",
                                  fmt::format("-{} minutes", kQuietWindowMinutes));
  if (!count) return std::unexpected("查询出站台账失败: " + count.error());
  return count->value_or(0);
}

// The account's next Lamport value on a connection held only for that statement.
std::expected<std::int64_t, std::string> next_lamport_value(const db::PoolHandle& pool, std::int64_t account_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected("Failed to increment Lamport clock: " + conn.error());
  return increment_lamport_clock(**conn, account_id);
}

// Seals the key_rotation event for the receiver with the new key and uploads it.
std::expected<void, std::string> send_key_rotation(const SyncEvent& event,
                                                   const std::string& plaintext, std::int64_t account_id,
                                                   std::int64_t receiver_id) {
  // Read from the key store again at this point, after the rotation, instead of being passed in. A
  // store error and an absent key are separate failures, and both stop here before any request for
  // the receiver's keys.
  auto own = load_private_key("ephemeral", account_id);
  if (!own) return std::unexpected(own.error());
  if (!*own) return std::unexpected(std::string(kMissingKeyText));
  auto receiver = fetch_receiver_keys_task(receiver_id);
  if (!receiver) return std::unexpected(receiver.error());
  auto identity = load_identity_private_key("identity", account_id);
  if (!identity) return std::unexpected(identity.error());
  auto sealed = seal_payload(plaintext, (*own)->view(), receiver->second, identity->view());
  if (!sealed) return std::unexpected(sealed.error());
  // Uploads directly, without a queue row: once these attempts are used up, nothing here sends the
  // event again.
  auto uploaded = upload_encrypted_event(event.event_id, account_id, receiver_id, sealed->blob, sealed->signature,
                                         kKeyRotationUploadAttempts);
  if (!uploaded) return std::unexpected(uploaded.error().message);
  return {};
}

}  // namespace

nlohmann::json key_rotation_data(std::string_view ephemeral_public_key_hex, std::int64_t key_version) {
  // "ephemeral_public_key" sorts before "key_version", so the generic object keeps the order.
  return nlohmann::json{{"ephemeral_public_key", ephemeral_public_key_hex}, {"key_version", key_version}};
}

// A store that cannot be read is an error and is not treated as an undated key. Otherwise the
// current time would be written over a date that may still exist, and an old key would start to
// look new.
std::expected<std::string, std::string> load_key_created_at(std::int64_t account_id) {
  auto meta = read_key_metadata(account_id);
  if (!meta) {
    log::warn(kLogTarget, "[同步] 读取 key 元数据失败（keychain 不可用）: {}", meta.error());
    return std::unexpected(meta.error());
  }
  if (*meta) return **meta;
  std::string now = timefmt::rfc3339_utc();
  // The time is returned only once it is stored. If a failed write were ignored, each call would
  // produce a fresh "now" and the key would never reach its expiry.
  if (auto written = write_key_metadata(account_id, now); !written) {
    log::warn(kLogTarget, "[同步] 写入 key 元数据失败: {}", written.error());
    return std::unexpected(written.error());
  }
  return now;
}

// Both cheap tests come before the network step, so a seal without a noted key, or within a minute
// of a failure, costs no request. A failure is recorded and logged but not returned, since the
// caller's seal goes on regardless.
void republish_noted_key(std::int64_t account_id, bool noted_unpublished) {
  if (!noted_unpublished || !republish_due(account_id)) return;
  auto republished = republish_unpublished_keys(account_id);
  note_republish_outcome(account_id, republished.has_value());
  if (!republished)
    log::warn(kLogTarget, "[Sync] 上次轮换的新公钥仍未发布（{}），稍后再试 matchmaker={}", republished.error(), account_id);
}

// Success means only that the age was readable: the rotation may have been deferred, lost or
// failed, and the caller is not told which. The two rotating cases differ in the last argument,
// which decides whether the quiet window applies.
std::expected<void, std::string> rotate_own_key_by_age(const db::PoolHandle& pool, std::int64_t account_id,
                                                       std::int64_t receiver_id, std::string_view created_at) {
  auto state = classify_key_age(created_at);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case KeyAgeState::Valid:
      return {};
    case KeyAgeState::ExpiringSoon:
      auto_rotate_ephemeral_key(pool, account_id, receiver_id, "expiring_soon", false);
      return {};
    case KeyAgeState::Expired:
      log::error(kLogTarget, "[Sync] Ephemeral key for matchmaker {} has EXPIRED. Attempting rotation before publish.",
                 account_id);
      auto_rotate_ephemeral_key(pool, account_id, receiver_id, "expired", true);
      return {};
  }
  return {};
}

std::expected<void, std::string> check_own_key_before_publish(const db::PoolHandle& pool, std::int64_t account_id,
                                                              std::int64_t receiver_id) {
  auto unpublished = read_unpublished_ephemeral_key(account_id);
  // A note that cannot be read counts as no note. The retry runs before the age check, so an
  // earlier key gets its chance before a rotation below may replace it.
  republish_noted_key(account_id, unpublished && *unpublished);
  auto created = load_key_created_at(account_id);
  if (!created) return std::unexpected(created.error());
  return rotate_own_key_by_age(pool, account_id, receiver_id, *created);
}

void auto_rotate_ephemeral_key(const db::PoolHandle& pool, std::int64_t account_id, std::int64_t receiver_id,
                               std::string_view trigger, bool key_expired) {
  // Only a readable, non-zero count stops the rotation. With an expiring key, one upload 59
  // minutes ago gives a count of 1 and defers; if the last was 61 minutes ago, the count is 0 and
  // the rotation proceeds. An expired key skips the query, and an unreadable ledger lets the
  // rotation through.
  if (key_expired) {
    log::warn(kLogTarget, "[Sync] 临时密钥已过期，闸二不再推迟轮换 matchmaker {}（trigger={}）—— 推迟只会把停摆延长",
              account_id, trigger);
  } else if (auto count = recent_uploads(pool); !count) {
    log::warn(kLogTarget, "[Sync] 无法读取出站台账（{}），跳过闸二继续轮换 matchmaker {}", count.error(), account_id);
  } else if (*count > 0) {
    log::info(kLogTarget, "[Sync] Deferring key rotation for matchmaker {} ({}): {} event(s) uploaded within {} min",
              account_id, trigger, *count, kQuietWindowMinutes);
    nlohmann::ordered_json payload{{"reason", "recent_upload"},
                                   {"recent_uploads", *count},
                                   {"trigger", trigger},
                                   {"window_minutes", kQuietWindowMinutes}};
    post_audit_event(pool, "sync.key_rotation.deferred", account_id, std::nullopt, std::move(payload));
    return;
  }

  log::warn(kLogTarget, "[Sync] Rotating ephemeral key for matchmaker {} (trigger={})", account_id, trigger);
  auto rotated = rotate_ephemeral_key_cas(pool, account_id);
  if (!rotated) {
    // Losing the compare-and-swap is an expected outcome, so it is neither audited nor logged as
    // an error. There is no new key from this call to announce, hence no event.
    if (rotated.error().cas_lost()) {
      log::info(kLogTarget, "[Sync] CAS failed for matchmaker {}, another device already rotated. Skipping.", account_id);
      return;
    }
    log::error(kLogTarget, "[Sync] Auto-rotation failed for matchmaker {} (trigger={}): {}. Continuing with current key.",
               account_id, trigger, rotated.error().message);
    nlohmann::ordered_json payload{{"error", rotated.error().message}, {"trigger", trigger}};
    post_audit_event(pool, "sync.key_rotation.failed", account_id, std::nullopt, std::move(payload));
    return;
  }
  log::info(kLogTarget, "[Sync] Auto-rotation completed for matchmaker {} (key_version={})", account_id,
            rotated->key_version);

  // From here on the rotation stands. Each failure below costs only the announcement and is logged
  // as a warning, and nothing rolls the key back.
  SyncEvent event = new_sync_event(
      "key_rotation", key_rotation_data(crypto::hex_encode(rotated->public_key), rotated->key_version), account_id);
  auto clock = next_lamport_value(pool, account_id);
  if (!clock) {
    log::warn(kLogTarget, "[Sync] Failed to increment Lamport clock for key_rotation event: {}", clock.error());
    return;
  }
  // Has to be set before serialization, because the plaintext made next is exactly what gets
  // sealed.
  event.lamport_clock = *clock;
  auto plaintext = serialize_sync_event(event);
  if (!plaintext) {
    log::warn(kLogTarget, "[Sync] Failed to serialize key_rotation event: {}", plaintext.error());
    return;
  }
  if (auto sent = send_key_rotation(event, *plaintext, account_id, receiver_id); !sent)
    log::warn(kLogTarget, "[Sync] Failed to publish key_rotation event: {}. Receivers will fetch updated keys on next sync.",
              sent.error());
}

}  // namespace corvalen::sync
