/*
 * Keeps envelopes that could not be applied in sync_held_envelopes, one row per envelope id, and
 * hands them back when another try is due. Holding an envelope again updates its row and moves it
 * behind those tried longer ago; releasing it deletes the row. Refused envelopes are noted in a
 * table of their own, sync_refused_events, which the retry query does not read. The reason table
 * links the stored codes to the failure flag and the user's text, and read_holding_counts sums
 * both tables up through it.
 */
#include "sync/event_subscriber/holding_store.hpp"

#include <array>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";
// Stored with each hold; an unreadable envelope comes due again only under a build whose version
// differs from the stored one.
constexpr std::string_view kBuild = CORVALEN_VERSION;

struct ReasonInfo {
  HoldReason reason;
  std::string_view code;
  bool failure;
  std::string_view user_text;
};

// The codes are written into rows, so renaming one leaves older rows with a code that
// parse_hold_reason no longer knows. The failure flag decides whether a group adds to the failed
// or the held total.
constexpr std::array<ReasonInfo, 8> kReasons = {{
    {HoldReason::NotYet, "not_yet", false, "发送方或客户归属尚未在本机就位，就位后自动应用"},
    {HoldReason::SenderKeysMissing, "sender_keys_missing", false, "发送方的公钥暂时取不到，取到后自动应用"},
    {HoldReason::KeyChanged, "key_changed", false, kKeyChangedText},
    {HoldReason::AwaitingKey, "awaiting_key", false, "等待敏感字段密钥就绪后自动应用"},
    {HoldReason::LocalFailure, "local_failure", true, "本机读写失败，稍后自动重试"},
    {HoldReason::Unreadable, "unreadable", true, "内容本版本读不懂（可能来自更新的版本），升级后自动重试"},
    {HoldReason::Undecryptable, "undecryptable", true, "本机的密钥打不开（密钥已轮换过），已保留待修复"},
    {HoldReason::AwaitingCustody, "awaiting_custody", false, "客户在本机记在另一位红娘名下，未予采纳；客户归属变更后自动重试"},
}};

// A reason without a table entry falls back to the first one, so it would be stored and shown as
// "not_yet".
const ReasonInfo& info(HoldReason reason) {
  for (const auto& r : kReasons)
    if (r.reason == reason) return r;
  return kReasons.front();
}

}  // namespace

std::string_view hold_reason_code(HoldReason reason) { return info(reason).code; }
bool hold_reason_is_failure(HoldReason reason) { return info(reason).failure; }
std::string_view hold_reason_user_text(HoldReason reason) { return info(reason).user_text; }

std::optional<HoldReason> parse_hold_reason(std::string_view code) {
  for (const auto& r : kReasons)
    if (r.code == code) return r.reason;
  return std::nullopt;
}

// The first hold inserts the row; a later one for the same event_id leaves payload, signature and
// relay time as they were, raises attempts by one and renews last_tried_at. COALESCE keeps a
// plaintext id learned earlier when this try did not get far enough to supply one, whereas the
// reason, detail and waiting client are replaced outright.
std::expected<void, std::string> hold_envelope(const db::PoolHandle& pool, const EncryptedSyncEvent& envelope,
                                               HoldReason reason, std::string_view detail,
                                               const std::optional<std::string>& plaintext_event_id,
                                               std::string_view waiting_client_uid) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // An empty uid is bound as NULL, which matches no member, so waiting_owner is NULL too and the
  // due query does not make the row wait for a client. The value is bound once, as the eleventh
  // parameter, and used twice through ?11.
  const std::optional<std::string> waiting =
      waiting_client_uid.empty() ? std::nullopt : std::optional<std::string>(waiting_client_uid);
  // The holder the row names now: the envelope is due again once it names another.
  auto done = (*conn)->execute(
      "INSERT INTO sync_held_envelopes (event_id, plaintext_event_id, sender_id, receiver_id, encrypted_payload, "
      "signature, relay_created_at, reason, detail, app_version, waiting_client_uid, waiting_owner) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?11, (SELECT matchmaker_id FROM members WHERE client_uid = ?11)) "
      "ON CONFLICT(event_id) DO UPDATE SET reason = excluded.reason, detail = excluded.detail, "
      "plaintext_event_id = COALESCE(excluded.plaintext_event_id, sync_held_envelopes.plaintext_event_id), "
      "app_version = excluded.app_version, attempts = sync_held_envelopes.attempts + 1, "
      "waiting_client_uid = excluded.waiting_client_uid, waiting_owner = excluded.waiting_owner, "
      "last_tried_at = datetime('now')",
      envelope.event_id, plaintext_event_id, envelope.sender_id, envelope.receiver_id, envelope.encrypted_payload,
      envelope.signature, envelope.created_at, hold_reason_code(reason), std::string(detail), std::string(kBuild),
      waiting);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Deleting an id that has no row succeeds as well, so the caller need not know whether the
// envelope was held.
std::expected<void, std::string> release_held_envelope(const db::PoolHandle& pool, const std::string& envelope_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute("DELETE FROM sync_held_envelopes WHERE event_id = ?", envelope_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

// IS NOT compares NULL as a value. Held while the client's row named 5, an envelope stays back as
// long as it names 5 and comes due when it names 8 or is gone; held with no such row, it comes due
// once one names a holder. Sorting by last try lets a small limit work through the whole backlog,
// since each new hold moves its row to the end; rowid settles ties within the same second.
std::expected<std::vector<EncryptedSyncEvent>, std::string> held_envelopes_due(const db::PoolHandle& pool,
                                                                               std::int64_t receiver_id,
                                                                               std::size_t limit) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // An unreadable plaintext stays unreadable for the build that held it; an envelope waiting for a
  // client's row stays put while that row names the holder it named when the envelope was held.
  auto st = (*conn)->prepare(
      "SELECT event_id, sender_id, receiver_id, encrypted_payload, signature, relay_created_at "
      "FROM sync_held_envelopes h WHERE receiver_id = ? AND (reason <> ? OR app_version <> ?) "
      "AND (waiting_client_uid IS NULL OR waiting_owner IS NOT "
      "(SELECT m.matchmaker_id FROM members m WHERE m.client_uid = h.waiting_client_uid)) "
      "ORDER BY last_tried_at, rowid LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(receiver_id, hold_reason_code(HoldReason::Unreadable), std::string(kBuild),
               static_cast<std::int64_t>(limit));
  std::vector<EncryptedSyncEvent> out;
  // An error in mid-read discards the rows gathered so far, so the caller gets the full batch or
  // none.
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Filled by position: the SELECT's column order has to follow the field order of
    // EncryptedSyncEvent.
    out.push_back(EncryptedSyncEvent{st->get_text(0), st->get_int(1), st->get_int(2), st->get_text(3),
                                     st->get_text(4), st->get_opt_text(5)});
  }
  return out;
}

// Tells whether the same event is already held under another envelope id. The envelope's own row
// is left out, otherwise a retried envelope would count as its own duplicate.
std::expected<bool, std::string> plaintext_event_is_held(const db::PoolHandle& pool, const std::string& plaintext_id,
                                                         const std::string& envelope_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_int(
      "SELECT 1 FROM sync_held_envelopes WHERE plaintext_event_id = ? AND event_id <> ? LIMIT 1", plaintext_id,
      envelope_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

void record_refused_event(const db::PoolHandle& pool, const EncryptedSyncEvent& envelope,
                          const std::optional<std::string>& plaintext_event_id, std::string_view reason,
                          std::string_view detail) {
  auto conn = pool->acquire();
  // A failed acquire is turned into the same result type as a failed insert, so one log line
  // covers both; the caller is not told. A repeated refusal replaces reason and detail and keeps
  // the first plaintext id.
  auto done = conn ? (*conn)->execute(
                         "INSERT INTO sync_refused_events (event_id, plaintext_event_id, sender_id, reason, detail) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(event_id) DO UPDATE SET reason = excluded.reason, "
                         "detail = excluded.detail, refused_at = datetime('now')",
                         envelope.event_id, plaintext_event_id, envelope.sender_id, std::string(reason),
                         std::string(detail))
                   : db::DbResult(std::unexpected(conn.error()));
  if (!done) log::warn(kTarget, "[Sync] 拒收记录未记上（事件 {}）: {}", envelope.event_id, done.error());
}

namespace {

// The events held for a client's row, with the client's name as this device holds it.
std::expected<std::vector<RefusedClient>, std::string> read_refused_clients(db::Connection& conn,
                                                                            std::int64_t receiver_id) {
  // The LEFT JOIN keeps events whose client has no row on this device; their name is then empty.
  auto st = conn.prepare(
      "SELECT h.waiting_client_uid, m.name, h.sender_id, h.detail, strftime('%Y-%m-%dT%H:%M:%SZ', h.held_at) "
      "FROM sync_held_envelopes h LEFT JOIN members m ON m.client_uid = h.waiting_client_uid "
      "WHERE h.receiver_id = ? AND h.reason = ? AND h.waiting_client_uid IS NOT NULL ORDER BY h.held_at, h.rowid");
  if (!st) return std::unexpected(st.error());
  st->bind_all(receiver_id, std::string(hold_reason_code(HoldReason::AwaitingCustody)));
  std::vector<RefusedClient> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({st->get_text(0), st->get_opt_text(1), st->get_int(2), st->get_text(3), st->get_text(4)});
  }
  return out;
}

}  // namespace

std::expected<HoldingCounts, std::string> read_holding_counts(db::Connection& conn, std::int64_t receiver_id) {
  HoldingCounts out;
  const std::string custody(hold_reason_code(HoldReason::AwaitingCustody));
  // Custody holds are left out of the groups and totals because they are reported one by one in
  // refused_clients.
  auto st = conn.prepare(
      "SELECT reason, COUNT(*) AS count, strftime('%Y-%m-%dT%H:%M:%SZ', MIN(held_at)) FROM sync_held_envelopes "
      "WHERE receiver_id = ? AND reason <> ? GROUP BY reason ORDER BY count DESC, reason");
  if (!st) return std::unexpected(st.error());
  st->bind_all(receiver_id, custody);
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    HeldReasonCount group{st->get_text(0), st->get_int(1), "", false};
    auto reason = parse_hold_reason(group.reason);
    // A code of a newer build counts as a failure this build cannot explain.
    group.failure = !reason || hold_reason_is_failure(*reason);
    // With 3 rows of "not_yet", 2 of "local_failure" and 1 of an unknown code, held becomes 3 and
    // failed 3; the unknown code itself serves as the diagnostic.
    group.diagnostic = reason ? std::string(hold_reason_user_text(*reason)) : group.reason;
    (group.failure ? out.failed : out.held) += group.count;
    if (group.failure) {
      auto since = st->get_opt_text(2);
      // The times share one fixed-width format with the year first, so comparing the strings finds
      // the earliest across the failing groups.
      if (since && (!out.failing_since || *since < *out.failing_since)) out.failing_since = std::move(since);
    }
    out.reasons.push_back(std::move(group));
  }
  // Looks at all held rows of the receiver, custody holds included, unlike the groups above.
  auto detail = conn.query_text(
      "SELECT detail FROM sync_held_envelopes WHERE receiver_id = ? AND detail <> '' "
      "ORDER BY last_tried_at DESC, held_at DESC LIMIT 1",
      receiver_id);
  if (!detail) return std::unexpected(detail.error());
  out.last_detail = *detail;
  // Refusals are stored without a receiver, so this total spans the whole database.
  auto refused = conn.query_int("SELECT COUNT(*) FROM sync_refused_events");
  if (!refused) return std::unexpected(refused.error());
  out.refused = refused->value_or(0);
  auto clients = read_refused_clients(conn, receiver_id);
  if (!clients) return std::unexpected(clients.error());
  out.refused_clients = std::move(*clients);
  return out;
}

}  // namespace corvalen::sync
