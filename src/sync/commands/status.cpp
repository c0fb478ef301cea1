/*
 * Gathers one account's sync state into a SyncStatus and renders that as the page's JSON.
 * get_sync_status reads the awaited restore answers first, then borrows one connection and runs
 * the StatusReader steps over it in a fixed order, each writing its own fields of the same struct.
 * The order matters for one pair: held_events raises and completes the failure fields that
 * last_apply_outcome has set. The first failing step ends the call with its message. The steps
 * share no transaction, so totals read by different statements can differ slightly while a round
 * is writing.
 */
#include "sync/commands/status.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "keys/field_crypto.hpp"
#include "sync/custody.hpp"
#include "models/matchmaker.hpp"
#include "sync/commands/restore_backfill.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/event_subscriber/cloud_contact.hpp"
#include "sync/event_subscriber/holding_store.hpp"
#include "sync/event_subscriber/last_apply_outcome.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

using Failure = std::unexpected<std::string>;

// The two parts are joined as they are, so each step text must bring its own ": " at the end:
// "Failed to count held events: " with the cause "disk I/O error" reads as one sentence.
Failure failed(std::string_view step, const std::string& cause) { return Failure(std::string(step) + cause); }

// An awaited colleague without a row here.
constexpr std::string_view kUnknownColleague = "同事";

// The reads of one status, each on the same borrowed connection, in the order the panel lists them.
class StatusReader {
 public:
  StatusReader(db::Connection& conn, std::int64_t account) : conn_(conn), account_(account) {}

  // An account without a sync_metadata row is no error: the clock stays 0 and both times stay
  // empty.
  std::expected<void, std::string> clock_and_last_sync(SyncStatus& out) {
    constexpr std::string_view kStep = "Failed to query sync metadata: ";
    // strftime only rewrites the format and converts no time zone, so the Z holds for times stored
    // in UTC: "2024-05-01 08:30:00" comes out as "2024-05-01T08:30:00Z". A NULL or unparsable time
    // yields NULL, which is why both are read as optional texts.
    auto st = conn_.prepare(
        "SELECT lamport_clock, strftime('%Y-%m-%dT%H:%M:%SZ', last_sync_at) AS last_sync_at,\n"
        "       strftime('%Y-%m-%dT%H:%M:%SZ', last_cloud_contact_at) AS last_cloud_contact_at\n"
        "         FROM sync_metadata WHERE matchmaker_id = ?");
    if (!st) return failed(kStep, st.error());
    st->bind_all(account_);
    auto row = st->step();
    if (!row) return failed(kStep, row.error());
    if (*row) {
      out.lamport_clock = st->get_int(0);
      out.last_sync_at = st->get_opt_text(1);
      out.last_cloud_contact_at = st->get_opt_text(2);
    }
    return {};
  }

  // Must run before held_events, which compares its own count with the one set here and fills only
  // what this step left empty. Without a stored outcome the defaults stand: no failures, no error,
  // no time.
  std::expected<void, std::string> last_apply_outcome(SyncStatus& out) {
    auto stored = conn_.query_text("SELECT value FROM settings WHERE key = ?", kLastApplyOutcomeKey);
    if (!stored) return failed("Failed to read last apply outcome: ", stored.error());
    if (!*stored) return {};
    // A value that is not JSON reads as no outcome, as does a member of another kind.
    auto outcome = json_text::parse_or_discarded(**stored);
    if (!outcome.is_object()) return {};
    // The members are checked one by one, so a malformed count does not cost the page the error
    // text beside it.
    if (auto it = outcome.find("failed"); it != outcome.end() && it->is_number_integer()) {
      // The parser holds a non-negative number as unsigned, and one above the signed maximum would
      // turn negative when read as int64. 9223372036854775807 is still taken; 9223372036854775808
      // is ignored and the count stays 0.
      bool fits = !it->is_number_unsigned() ||
                  it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (fits) out.failed_events_count = it->get<std::int64_t>();
    }
    if (auto it = outcome.find("error"); it != outcome.end() && it->is_string()) out.last_apply_error = it->get<std::string>();
    // The time counts as a failure time only if the outcome reports a failure, so this has to
    // follow the two reads above. An outcome of {"failed": 0, "at": "..."} without an error leaves
    // last_apply_failed_at empty.
    if (auto it = outcome.find("at"); it != outcome.end() && it->is_string() &&
                                       (out.last_apply_error || out.failed_events_count > 0)) {
      out.last_apply_failed_at = it->get<std::string>();
    }
    return {};
  }

  // The holding store outlives rounds and key rotations: its failures count whatever the last
  // round saw, its last failure text stands in when the round recorded none, and so does the time
  // its oldest failure was held (a later round that retried it quietly recorded none). The listed
  // reasons are the waiting ones that heldEventsCount counts; failures are failedEventsCount's.
  std::expected<void, std::string> held_events(SyncStatus& out) {
    auto counts = read_holding_counts(conn_, account_);
    if (!counts) return failed("Failed to count held events: ", counts.error());
    out.held_events_count = counts->held;
    out.refused_events_count = counts->refused;
    // The larger count is taken, not the sum, because an event that failed in the last round may
    // also sit in the store. With 2 from the round and 5 in the store the page shows 5, where a
    // sum would show 7.
    out.failed_events_count = std::max(out.failed_events_count, counts->failed);
    if (counts->failed > 0) {
      // Text and time are filled in separately, so the error can be the round's own while the time
      // comes from the store, or the reverse.
      if (!out.last_apply_error) out.last_apply_error = counts->last_detail;
      if (!out.last_apply_failed_at) out.last_apply_failed_at = counts->failing_since;
    }
    for (auto& group : counts->reasons) {
      if (group.failure) continue;
      out.held_reasons.push_back({std::move(group.reason), group.count, std::move(group.diagnostic)});
    }
    for (auto& c : counts->refused_clients) {
      out.refused_clients.push_back(
          {std::move(c.client_uid), std::move(c.client_name), c.sender_id, std::move(c.detail), std::move(c.held_at)});
    }
    return {};
  }

  // Describes the outbound queue by four statements over the rows this account sent: the total,
  // the latest error, the groups by reason and the quarantined rows.
  std::expected<void, std::string> deferred_queue(SyncStatus& out) {
    auto count = conn_.query_int("SELECT COUNT(*) AS count FROM sync_deferred_events WHERE sender_id = ?", account_);
    if (!count) return failed("Failed to count deferred events: ", count.error());
    out.deferred_events_count = count->value_or(0);

    // Latest means the youngest row that carries an error, by the time it was queued and not by
    // when the error occurred. A younger row without an error does not hide it.
    auto last_error = conn_.query_text(
        "SELECT last_error FROM sync_deferred_events\n"
        "             WHERE sender_id = ? AND last_error IS NOT NULL\n"
        "             ORDER BY created_at DESC LIMIT 1",
        account_);
    if (!last_error) return failed("Failed to read deferred error: ", last_error.error());
    out.deferred_last_error = *last_error;

    constexpr std::string_view kGroups = "Failed to group deferred events by reason: ";
    // Largest group first, with the reason as tie-breaker so that equal counts keep the same order
    // from one read to the next.
    auto st = conn_.prepare(
        "SELECT COALESCE(reason, ?) AS reason, COUNT(*) AS count\n"
        "           FROM sync_deferred_events\n"
        "          WHERE sender_id = ?\n"
        "          GROUP BY reason\n"
        "          ORDER BY count DESC, reason");
    if (!st) return failed(kGroups, st.error());
    // Values bind in the order of the question marks in the text: the label for rows without a
    // reason comes first, in the SELECT list, then the account.
    st->bind_all("pending", account_);
    for (;;) {
      auto row = st->step();
      if (!row) return failed(kGroups, row.error());
      if (!*row) break;
      // Starts with the general text and replaces it only when the code is a known one, so a queue
      // group always has a diagnostic to show.
      DeferredReasonCount group{st->get_text(0), st->get_int(1), std::string(kTryingToSend)};
      if (auto reason = parse_defer_reason(group.reason)) group.diagnostic = defer_reason_user_text(*reason);
      out.deferred_reasons.push_back(std::move(group));
    }

    // Counts every quarantined row, whatever its reason; waiting_rows later counts the part of
    // them that is not waiting for a first login.
    auto quarantined = conn_.query_int(
        "SELECT COUNT(*) FROM sync_deferred_events\n"
        "          WHERE sender_id = ? AND quarantined_at IS NOT NULL",
        account_);
    if (!quarantined) return failed("Failed to count quarantined events: ", quarantined.error());
    out.deferred_quarantined_count = quarantined->value_or(0);
    return {};
  }

  // What waits for a receiver's first login is counted apart, by receiver: it is no failure. Of
  // the quarantined rows, the others wait for the user; the first of them are listed with the
  // client they are about (its receipt, else the payload's client) so that the page can say which
  // client to retry.
  std::expected<void, std::string> waiting_rows(SyncStatus& out) {
    const std::string_view unregistered = defer_reason_code(DeferReason::PeerUnregistered);
    constexpr std::string_view kSignIn = "Failed to count events awaiting a first login: ";
    // The outer join keeps a receiver that has no matchmakers row here, with an empty name. An
    // inner join would drop its events from the list and from the total.
    auto st = conn_.prepare(
        "SELECT d.receiver_id, m.name, COUNT(*) AS count\n"
        "           FROM sync_deferred_events d\n"
        "           LEFT JOIN matchmakers m ON m.id = d.receiver_id\n"
        "          WHERE d.sender_id = ? AND d.reason = ?\n"
        "          GROUP BY d.receiver_id\n"
        "          ORDER BY count DESC, d.receiver_id");
    if (!st) return failed(kSignIn, st.error());
    st->bind_all(account_, unregistered);
    for (;;) {
      auto row = st->step();
      if (!row) return failed(kSignIn, row.error());
      if (!*row) break;
      AwaitingSignIn group{st->get_int(0), st->get_opt_text(1), st->get_int(2)};
      // The total is summed from the listed groups, so the two cannot disagree: groups of 4 and 1
      // give 5.
      out.awaiting_sign_in_count += group.count;
      out.awaiting_sign_in.push_back(std::move(group));
    }
    // Counts client deliveries in another table, not queue rows, so this number need not equal the
    // sum above.
    auto deliveries = conn_.query_int(
        "SELECT COUNT(*) FROM client_delivery_states\n"
        "          WHERE sender_id = ? AND state = 'pending' AND reason = ?",
        account_, unregistered);
    if (!deliveries) return failed(kSignIn, deliveries.error());
    out.delivery_awaiting_sign_in_total = deliveries->value_or(0);

    constexpr std::string_view kStopped = "Failed to read stopped events: ";
    // The test for NULL is needed because in SQL a comparison with NULL is never true: without it,
    // a quarantined row with no reason would go missing. With 5 quarantined rows, 2 of them
    // waiting for a first login, this gives 3.
    auto count = conn_.query_int(
        "SELECT COUNT(*) FROM sync_deferred_events\n"
        "          WHERE sender_id = ? AND quarantined_at IS NOT NULL AND (reason IS NULL OR reason != ?)",
        account_, unregistered);
    if (!count) return failed(kStopped, count.error());
    out.stopped_events_count = count->value_or(0);
    if (out.stopped_events_count == 0) return {};

    // The filter must stay the same as that of the count above, which covers all stopped rows
    // while this list is cut at kStatusStoppedLimit: 25 stopped rows give a count of 25 and a list
    // of 20. Sorting down to the rowid settles ties, so the cut falls at the same place each time.
    auto rows = conn_.prepare(
        "SELECT d.event_id, d.event_type, d.receiver_id, m.name, d.reason, d.payload,\n"
        "       (SELECT s.client_uid FROM client_delivery_states s\n"
        "         WHERE s.event_id = d.event_id AND s.sender_id = d.sender_id LIMIT 1)\n"
        "  FROM sync_deferred_events d\n"
        "  LEFT JOIN matchmakers m ON m.id = d.receiver_id\n"
        " WHERE d.sender_id = ? AND d.quarantined_at IS NOT NULL AND (d.reason IS NULL OR d.reason != ?)\n"
        " ORDER BY d.quarantined_at, d.created_at, d.rowid\n"
        " LIMIT ?");
    if (!rows) return failed(kStopped, rows.error());
    rows->bind_all(account_, unregistered, kStatusStoppedLimit);
    for (;;) {
      auto row = rows->step();
      if (!row) return failed(kStopped, row.error());
      if (!*row) break;
      // The columns are not in the order of the fields: 6 is the receipt's client, 4 the reason,
      // and 5, the payload, is left out because it is only a source for the client. The two empty
      // slots are the client's name and the diagnostic, filled in below.
      StoppedEvent e{rows->get_text(0), rows->get_text(1),    rows->get_int(2),      rows->get_opt_text(3),
                     rows->get_opt_text(6), std::nullopt,     rows->get_opt_text(4), std::nullopt};
      // A payload that cannot be opened here names no client; the row is listed all the same.
      if (!e.client_uid) {
        // Reached only when no receipt names the client, so rows that have one are spared the
        // decryption.
        if (auto plain = crypto::decrypt_queue_payload(rows->get_text(5)))
          e.client_uid = payload_subject_client_uid(json_text::parse_or_discarded(*plain));
      }
      if (e.reason) {
        if (auto reason = parse_defer_reason(*e.reason)) e.diagnostic = std::string(defer_reason_user_text(*reason));
      }
      out.stopped_events.push_back(std::move(e));
    }
    // Names are looked up once the list is complete. A client without a members row keeps its uid
    // and has no name.
    for (auto& e : out.stopped_events) {
      if (!e.client_uid) continue;
      auto name = conn_.query_text("SELECT name FROM members WHERE client_uid = ?", *e.client_uid);
      if (!name) return failed(kStopped, name.error());
      e.client_name = *name;
    }
    return {};
  }

  // Null for the administrator and for an account without its own row; else whether it names a
  // parent other than itself.
  std::expected<void, std::string> parent_edge(SyncStatus& out) {
    // Leaves parent_linked in one of three states, of which empty means that the question does not
    // apply.
    constexpr std::string_view kStep = "Failed to read parent edge: ";
    auto st = conn_.prepare("SELECT role, parent_matchmaker_id FROM matchmakers WHERE id = ?");
    if (!st) return failed(kStep, st.error());
    st->bind_all(account_);
    auto row = st->step();
    if (!row) return failed(kStep, row.error());
    if (!*row) return {};
    // SQLite can store a value of another type than the column declares, and would convert it
    // silently on reading: a text such as "abc" read as an integer gives 0, which would pass for a
    // missing parent. Both types are checked before the role is looked at, so an administrator's
    // row with a malformed parent fails too.
    if (st->column_type(0) != SQLITE_TEXT) return failed(kStep, "role is not a text");
    const int parent_type = st->column_type(1);
    if (parent_type != SQLITE_INTEGER && parent_type != SQLITE_NULL)
      return failed(kStep, "parent_matchmaker_id is not an integer");
    if (st->get_text(0) == "管理员") return {};
    auto parent = st->get_opt_int(1);
    // For account 7, a parent of 3 gives true, while NULL, 0 and 7 itself give false.
    out.parent_linked = parent && *parent >= 1 && *parent != account_;
    return {};
  }

  // Fills the two totals over all undelivered clients, then the newest receipts up to
  // kStatusReceiptLimit, so the list can be shorter than the total.
  std::expected<void, std::string> deliveries(SyncStatus& out) {
    constexpr std::string_view kTotals = "Failed to count undelivered clients: ";
    // The comparison yields 1 or 0, so the sum counts the failed rows: 3 pending and 2 failed give
    // 5 and 2. A sum over no rows is NULL, which COALESCE turns into 0.
    auto totals = conn_.prepare(
        "SELECT COUNT(*),\n"
        "                COALESCE(SUM(state = 'failed'), 0)\n"
        "           FROM client_delivery_states\n"
        "          WHERE sender_id = ? AND state IN ('pending', 'failed')");
    if (!totals) return failed(kTotals, totals.error());
    totals->bind_all(account_);
    auto row = totals->step();
    if (!row) return failed(kTotals, row.error());
    if (*row) {
      out.delivery_pending_total = totals->get_int(0);
      out.delivery_failed_total = totals->get_int(1);
    }

    constexpr std::string_view kReceipts = "Failed to read delivery receipts: ";
    auto st = conn_.prepare(
        "SELECT s.client_uid,\n"
        "                m.name AS client_name,\n"
        "                s.member_id,\n"
        "                s.receiver_id,\n"
        "                s.state,\n"
        "                s.reason,\n"
        "                s.updated_at\n"
        "           FROM client_delivery_states s\n"
        "           LEFT JOIN members m ON m.client_uid = s.client_uid\n"
        "          WHERE s.sender_id = ? AND s.state IN ('pending', 'failed')\n"
        "          ORDER BY s.updated_at DESC\n"
        "          LIMIT ?");
    if (!st) return failed(kReceipts, st.error());
    st->bind_all(account_, kStatusReceiptLimit);
    for (;;) {
      auto next = st->step();
      if (!next) return failed(kReceipts, next.error());
      if (!*next) break;
      // The empty value holds the place of the diagnostic, which comes before the time in the
      // struct; that is why column 6 follows it.
      ClientDeliveryRecord record{st->get_text(0), st->get_opt_text(1), st->get_opt_int(2), st->get_int(3),
                                  st->get_text(4), st->get_opt_text(5), std::nullopt, st->get_text(6)};
      // An unknown code leaves the diagnostic empty here, unlike in the queue groups, which fall
      // back to kTryingToSend.
      if (record.reason) {
        if (auto reason = parse_defer_reason(*record.reason)) record.diagnostic = std::string(defer_reason_user_text(*reason));
      }
      out.delivery_receipts.push_back(std::move(record));
    }
    return {};
  }

 private:
  // Borrowed from the caller, so the reader must not outlive the caller's hold on the connection.
  db::Connection& conn_;
  std::int64_t account_;
};

// An absent value becomes JSON null, so its key is still present. Both branches name the JSON type
// because the conditional needs one common type.
nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// [{"reason","count","diagnostic"}, ...]
nlohmann::ordered_json reasons_json(const std::vector<DeferredReasonCount>& groups) {
  // Created as an array from the start, since a default value is null: no groups must come out as
  // [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& group : groups) {
    nlohmann::ordered_json g = nlohmann::ordered_json::object();
    g["reason"] = group.reason;
    g["count"] = group.count;
    g["diagnostic"] = group.diagnostic;
    out.push_back(std::move(g));
  }
  return out;
}

nlohmann::ordered_json awaiting_json(const std::vector<AwaitingSignIn>& groups) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : groups) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["receiverId"] = g.receiver_id;
    j["receiverName"] = optional_json(g.receiver_name);
    j["count"] = g.count;
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json stopped_json(const std::vector<StoppedEvent>& events) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["eventId"] = e.event_id;
    j["eventType"] = e.event_type;
    j["receiverId"] = e.receiver_id;
    j["receiverName"] = optional_json(e.receiver_name);
    j["clientUid"] = optional_json(e.client_uid);
    j["clientName"] = optional_json(e.client_name);
    j["reason"] = optional_json(e.reason);
    j["diagnostic"] = optional_json(e.diagnostic);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// The ordered type keeps keys in the order they are assigned, so the sequence of assignments here
// is the order of the output. A new field needs a line here as well as in the struct to reach the
// page.
nlohmann::ordered_json SyncStatus::to_json() const {
  nlohmann::ordered_json receipts = nlohmann::ordered_json::array();
  for (const auto& r : delivery_receipts) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["clientUid"] = r.client_uid;
    j["clientName"] = optional_json(r.client_name);
    j["memberId"] = r.member_id ? nlohmann::ordered_json(*r.member_id) : nlohmann::ordered_json(nullptr);
    j["receiverId"] = r.receiver_id;
    j["state"] = r.state;
    j["reason"] = optional_json(r.reason);
    j["diagnostic"] = optional_json(r.diagnostic);
    j["updatedAt"] = r.updated_at;
    receipts.push_back(std::move(j));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lastSyncAt"] = optional_json(last_sync_at);
  out["lastCloudContactAt"] = optional_json(last_cloud_contact_at);
  out["lamportClock"] = lamport_clock;
  out["failedEventsCount"] = failed_events_count;
  out["lastApplyFailedAt"] = optional_json(last_apply_failed_at);
  out["lastApplyError"] = optional_json(last_apply_error);
  out["heldEventsCount"] = held_events_count;
  out["refusedEventsCount"] = refused_events_count;
  out["heldReasons"] = reasons_json(held_reasons);
  out["deferredEventsCount"] = deferred_events_count;
  out["deferredLastError"] = optional_json(deferred_last_error);
  out["deferredReasons"] = reasons_json(deferred_reasons);
  out["deferredQuarantinedCount"] = deferred_quarantined_count;
  // Null, false and true mean different things here, so an empty value must not be folded into
  // false; the same goes for cloudReachable.
  out["parentLinked"] = parent_linked ? nlohmann::ordered_json(*parent_linked) : nlohmann::ordered_json(nullptr);
  out["deliveryReceipts"] = std::move(receipts);
  out["deliveryPendingTotal"] = delivery_pending_total;
  out["deliveryFailedTotal"] = delivery_failed_total;
  nlohmann::ordered_json refused = nlohmann::ordered_json::array();
  for (const auto& r : refused_clients) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["clientUid"] = r.client_uid;
    j["clientName"] = optional_json(r.client_name);
    j["senderId"] = r.sender_id;
    j["detail"] = r.detail;
    j["heldAt"] = r.held_at;
    refused.push_back(std::move(j));
  }
  out["refusedClients"] = std::move(refused);
  out["awaitingSignInCount"] = awaiting_sign_in_count;
  out["awaitingSignIn"] = awaiting_json(awaiting_sign_in);
  out["deliveryAwaitingSignInTotal"] = delivery_awaiting_sign_in_total;
  out["stoppedEventsCount"] = stopped_events_count;
  out["stoppedEvents"] = stopped_json(stopped_events);
  out["cloudReachable"] = cloud_reachable ? nlohmann::ordered_json(*cloud_reachable) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json awaiting = nlohmann::ordered_json::array();
  for (const auto& [id, name] : restore_awaiting) {
    nlohmann::ordered_json colleague = nlohmann::ordered_json::object();
    colleague["id"] = id;
    colleague["name"] = name;
    awaiting.push_back(std::move(colleague));
  }
  out["restoreAwaiting"] = std::move(awaiting);
  return out;
}

std::expected<SyncStatus, std::string> get_sync_status(const SharedPool& shared, std::int64_t matchmaker_id) {
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  // Read on connections of its own, before this one is taken.
  const std::vector<std::int64_t> awaited = restore_answers_awaited(*pool, matchmaker_id);
  // Held until the function returns, because both the reader and the name lookups at the end use
  // it.
  auto conn = (*pool)->acquire();
  if (!conn) return failed("Failed to query sync metadata: ", conn.error());

  SyncStatus status;
  StatusReader reader(**conn, matchmaker_id);
  // The list is the running order, and last_apply_outcome has to stay ahead of held_events. A new
  // step needs the same signature as the others and an entry here, otherwise its fields keep their
  // defaults.
  for (auto step : {&StatusReader::clock_and_last_sync, &StatusReader::last_apply_outcome,
                    &StatusReader::held_events,
                    &StatusReader::deferred_queue, &StatusReader::parent_edge, &StatusReader::deliveries,
                    &StatusReader::waiting_rows}) {
    // Later steps are not run after a failure, and the half-filled status is dropped.
    if (auto done = (reader.*step)(status); !done) return std::unexpected(done.error());
  }
  status.cloud_reachable = last_cloud_contact(matchmaker_id);
  for (std::int64_t colleague : awaited) {
    auto st = (*conn)->prepare("SELECT name, role FROM matchmakers WHERE id = ?");
    if (!st) return failed("Failed to read awaited colleagues: ", st.error());
    st->bind_all(colleague);
    auto row = st->step();
    if (!row) return failed("Failed to read awaited colleagues: ", row.error());
    // A colleague without a row stays in the list under the general word, so the page still shows
    // that an answer is awaited. A missing role is passed on as an empty text.
    std::string name = *row ? models::matchmaker_display_name(st->get_text(0), st->get_opt_text(1).value_or(""), colleague)
                            : std::string(kUnknownColleague);
    status.restore_awaiting.emplace_back(colleague, std::move(name));
  }
  return status;
}

}  // namespace corvalen::sync
