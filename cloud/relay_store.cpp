/*
 * Keeps two tables through CloudState's database: one row of public keys per account, and the
 * relayed envelopes keyed by event id. SQL runs inside with_db callbacks, and a database failure
 * comes back as the error text of a std::expected. An envelope enters through store_envelope, is
 * paged out by envelopes_for and stays in the table after mark_processed, which sets its mark and
 * time. publish_keys writes in one callback and reads its row back through published_keys in a
 * second.
 */
#include "relay_store.hpp"

namespace cloud {

using corvalen::db::Connection;

std::expected<PublishedKeys, std::string> publish_keys(CloudState& state, std::int64_t account_id,
                                                       const std::string& identity_hex,
                                                       const std::string& ephemeral_hex,
                                                       const std::string& fingerprint) {
  std::string now = now_text();
  auto stored = state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    // Inside DO UPDATE the table's own columns still hold the old row, so the CASE compares the
    // old ephemeral key with the new one although the same statement replaces it. Key A published
    // at 10:00 and again at 11:00 keeps creation time 10:00 with updated_at 11:00; key B at 12:00
    // sets both to 12:00.
    return conn.execute(
        "INSERT INTO sync_public_keys (account_id, identity_public_key, ephemeral_public_key, key_fingerprint, "
        "ephemeral_key_created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account_id) DO UPDATE SET identity_public_key = excluded.identity_public_key, "
        "ephemeral_key_created_at = CASE WHEN sync_public_keys.ephemeral_public_key = excluded.ephemeral_public_key "
        "THEN sync_public_keys.ephemeral_key_created_at ELSE excluded.ephemeral_key_created_at END, "
        "ephemeral_public_key = excluded.ephemeral_public_key, key_fingerprint = excluded.key_fingerprint, "
        "updated_at = excluded.updated_at",
        account_id, identity_hex, ephemeral_hex, fingerprint, now, now);
  });
  if (!stored) return std::unexpected(stored.error());
  // Read back rather than built from the arguments, because the upsert may have kept an older
  // creation time. This is a second with_db call, so the row can have been deleted in between;
  // that case is reported as an error below.
  auto keys = published_keys(state, account_id);
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return std::unexpected("published keys vanished");
  return **keys;
}

std::expected<std::optional<PublishedKeys>, std::string> published_keys(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) -> std::expected<std::optional<PublishedKeys>, std::string> {
    auto st = conn.prepare(
        "SELECT identity_public_key, ephemeral_public_key, key_fingerprint, ephemeral_key_created_at "
        "FROM sync_public_keys WHERE account_id = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(account_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a success holding an empty optional, which callers must tell apart from the outer
    // error, a failed query.
    if (!*row) return std::optional<PublishedKeys>{};
    return PublishedKeys{st->get_text(0), st->get_text(1), st->get_text(2), st->get_text(3)};
  });
}

std::expected<void, std::string> forget_keys(CloudState& state, std::int64_t account_id) {
  return state.with_db(
      [&](Connection& conn) { return conn.execute("DELETE FROM sync_public_keys WHERE account_id = ?", account_id); });
}

std::expected<void, std::string> set_key_created_at(CloudState& state, std::int64_t account_id,
                                                    const std::string& created_at) {
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto r = conn.execute("UPDATE sync_public_keys SET ephemeral_key_created_at = ? WHERE account_id = ?", created_at,
                          account_id);
    if (!r) return r;
    // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals
    // an account without an entry.
    if (conn.changes() == 0) return std::unexpected("no published keys for account " + std::to_string(account_id));
    return {};
  });
}

nlohmann::ordered_json StoredEnvelope::to_json() const {
  return {{"event_id", event_id},   {"sender_id", sender_id}, {"receiver_id", receiver_id},
          {"encrypted_payload", encrypted_payload}, {"signature", signature}, {"created_at", created_at}};
}

std::expected<StoreOutcome, std::string> store_envelope(CloudState& state, StoredEnvelope e) {
  // Whatever time the caller put in the envelope is replaced by the time of storing.
  e.created_at = now_text();
  return state.with_db([&](Connection& conn) -> std::expected<StoreOutcome, std::string> {
    auto r = conn.execute(
        "INSERT INTO sync_events (event_id, sender_id, receiver_id, encrypted_payload, signature, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(event_id) DO NOTHING",
        e.event_id, e.sender_id, e.receiver_id, e.encrypted_payload, e.signature, e.created_at);
    if (!r) return std::unexpected(r.error());
    // A repeated event_id leaves the first row as it was, even if the other fields differ, and
    // changes nothing; that zero is how a duplicate is told from a new envelope.
    return conn.changes() == 0 ? StoreOutcome::Duplicate : StoreOutcome::Stored;
  });
}

std::expected<EnvelopePage, std::string> envelopes_for(CloudState& state, std::int64_t receiver_id,
                                                       std::optional<bool> processed, std::int64_t limit,
                                                       std::int64_t page) {
  return state.with_db([&](Connection& conn) -> std::expected<EnvelopePage, std::string> {
    // A filter value of -1 takes every envelope of the receiver.
    std::int64_t filter = processed ? (*processed ? 1 : 0) : -1;
    auto st = conn.prepare(
        "SELECT event_id, sender_id, receiver_id, encrypted_payload, signature, created_at FROM sync_events "
        "WHERE receiver_id = ? AND (? < 0 OR processed = ?) ORDER BY rowid LIMIT ? OFFSET ?");
    if (!st) return std::unexpected(st.error());
    // One row beyond the page tells whether more follow.
    st->bind_all(receiver_id, filter, filter, limit + 1, (page - 1) * limit);
    EnvelopePage out;
    // Columns are read by position, so the order in the SELECT and the order of StoredEnvelope's
    // fields must change together.
    auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
      out.events.push_back(StoredEnvelope{row.get_text(0), row.get_int(1), row.get_int(2), row.get_text(3),
                                          row.get_text(4), row.get_text(5)});
    });
    if (!r) return std::unexpected(r.error());
    // With limit 20 and page 3 the query asks for 21 rows from offset 40. If 21 come back, the
    // last belongs to page 4 and is dropped; if 20 or fewer come back, has_more stays false.
    if (static_cast<std::int64_t>(out.events.size()) > limit) {
      out.events.pop_back();
      out.has_more = true;
    }
    return out;
  });
}

std::expected<std::int64_t, std::string> mark_processed(CloudState& state, std::int64_t receiver_id,
                                                        const std::vector<std::string>& event_ids) {
  std::string now = now_text();
  return state.with_db([&](Connection& conn) -> std::expected<std::int64_t, std::string> {
    // BEGIN IMMEDIATE takes the write lock at once, so any wait for another writer happens here
    // and not halfway through the list. All the marks are committed together and share one
    // timestamp.
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    // An id that is unknown, belongs to another receiver or is already marked matches no row, so
    // the first processed_at is kept. For ids a, a, b, where b is someone else's, the result is 1.
    auto st = conn.prepare(
        "UPDATE sync_events SET processed = 1, processed_at = ? "
        "WHERE event_id = ? AND receiver_id = ? AND processed = 0");
    if (!st) return std::unexpected(st.error());
    std::int64_t changed = 0;
    for (const auto& id : event_ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st->reset();
      st->bind_all(now, id, receiver_id);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      // changes() speaks for the latest statement alone, so it is added up after each run.
      changed += conn.changes();
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return changed;
  });
}

}  // namespace cloud
