/*
 * Decides whether a received client change loses to the version held here, and writes decided
 * conflicts to `sync_conflict_log`, the one table this code changes. The check only reads: it
 * returns a `ConflictRecord`, which goes into the table through log_sync_conflict on a connection
 * acquired for that write. Conflicts settled field by field come in as `RecordConflict` and are
 * written by log_record_conflict on the caller's own connection, so the row shares the fate of the
 * caller's transaction. Both writers look up the reader's label in the same way, and the value
 * functions turn JSON into display text, masking contacts before that text can reach the history.
 */
#include "sync/conflict_resolver.hpp"

#include "domain/masking.hpp"
#include "domain/sensitive.hpp"
#include "models/member.hpp"
#include "sync/member_versions.hpp"

#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::conflict_resolver";

// Reads an integer without ever throwing or wrapping: a missing key, a text, a fraction or a value
// above INT64_MAX gives none. The library stores non-negative parsed integers as unsigned, so
// 9223372036854775808 would pass the integer test and turn negative without the range check.
std::optional<std::int64_t> integer_member(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// The newest version this device holds of a client: its stored versions (own edits and applied
// ones) and the latest ledger row of an applied member event (its clock, its local `applied_at` as
// an instant, its sender). A timeline entry of the client is no version of the record: it is
// stamped after the change it reports and may arrive before it. None when there is neither.
std::optional<RecordVersion> local_member_version(db::Connection& conn, const std::string& client_uid) {
  std::optional<RecordVersion> newest;
  // If the stored versions cannot be loaded, the search goes on with the ledger alone instead of
  // giving up.
  if (auto stored = load_record_versions(conn, RecordKind::Member, client_uid)) {
    for (const auto& [field, version] : *stored) {
      if (!newest || *newest < version) newest = version;
    }
  }
  auto st = conn.prepare(
      "SELECT lamport_clock, applied_at, sender_id FROM applied_sync_events WHERE client_uid = ? "
      "AND event_type IN ('member_created', 'member_updated', 'member_deleted') "
      "ORDER BY lamport_clock DESC LIMIT 1");
  if (!st) return newest;
  st->bind_all(client_uid);
  auto row = st->step();
  if (row && *row) {
    const auto applied = timefmt::parse_local_db_time(st->get_text(1));
    // A local time that cannot be parsed becomes an empty text, so the ledger row still competes
    // by its clock, which is compared first. With a stored version at clock 5 and a ledger row at
    // clock 7 the ledger row is returned; on a full tie the stored version stays.
    RecordVersion ledger{st->get_int(0), applied ? canonical_version_time(*applied) : std::string(), st->get_int(2)};
    if (!newest || *newest < ledger) newest = std::move(ledger);
  }
  st->reset();
  return newest;
}

// Accounts have ids above 0; anything else is written as NULL and counts as an unknown author.
std::optional<std::int64_t> origin_or_none(std::int64_t origin) {
  return origin > 0 ? std::optional<std::int64_t>(origin) : std::nullopt;
}

// A client's field saved again by the account whose save it replaces stands against nobody: her
// later save replaces her earlier one, also when a restore of her device put an older value back
// under her form in between. (An earlier save of hers that arrives late and loses is still listed,
// and a work order's states keep their rows whoever moved them.)
bool one_authors_both(std::optional<std::int64_t> local_origin, std::optional<std::int64_t> incoming_origin) {
  // The first test is needed because two empty optionals compare equal: without it, two changes of
  // unknown authors would pass as one person's and their conflict would go unlisted.
  return local_origin && local_origin == incoming_origin;
}

}  // namespace

std::optional<std::string> conflict_value_text(std::string_view field, const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // Masking comes before every return of the text, so a contact value cannot leave this branch
    // in full.
    if (contact_key_of_field(field)) return mask_contact_value(text);
    if (field == "gender") {
      if (text == "male") return std::string("男");
      if (text == "female") return std::string("女");
    }
    return text;
  }
  // A contact value that is no text, such as a number or a list, is masked as its whole JSON text.
  // This must stay above the array and fallback branches, which would give it out unmasked.
  if (contact_key_of_field(field)) return mask_contact_value(value.dump());
  if (value.is_boolean()) return std::string(value.get<bool>() ? "是" : "否");
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value) {
      // Each item goes through the same conversion, and items without a text are left out together
      // with their separator: ["a", "", null, "b"] becomes "a、b", and [null, ""] becomes none.
      auto text = conflict_value_text("", item);
      if (!text) continue;
      if (!joined.empty()) joined += "、";
      joined += *text;
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(joined);
  }
  return value.dump();
}

std::optional<std::string> member_conflict_value(const MemberFields& fields, std::string_view field) {
  nlohmann::json value = member_field_value(fields, field);
  auto contact = contact_key_of_field(field);
  if (contact && value.is_string()) {
    // Without an integer `matchmaker_id` the decryption is called with owner 0. The payload has to
    // be a JSON object here, since value() throws on other types.
    const nlohmann::json owner = fields.payload.value("matchmaker_id", nlohmann::json());
    // The decryption works in place on an object's named members, so the single value is wrapped
    // under its contact key and taken out again afterwards.
    nlohmann::json one = {{std::string(*contact), value}};
    decrypt_sensitive_fields(one, owner.is_number_integer() ? owner.get<std::int64_t>() : 0);
    value = one[std::string(*contact)];
    // The marker stands in for a value that could not be opened; passed on, it would be masked and
    // shown as if it were the contact itself.
    if (value == models::kUnreadableMarker) return std::nullopt;
  }
  return conflict_value_text(field, value);
}

// A failed query and an absent record both give none, so a label problem never stops a conflict
// from being logged.
std::optional<std::string> record_label_of(db::Connection& conn, RecordKind kind, std::string_view record_uid) {
  if (kind == RecordKind::Member) {
    auto name = conn.query_text("SELECT name FROM members WHERE client_uid = ?", record_uid);
    if (!name || !*name) return std::nullopt;
    return **name;
  }
  // The outer joins keep the work order's row when a client is not held here, so one known name
  // still gives a label such as "A × ?"; inner joins would lose the label altogether.
  auto st = conn.prepare(
      "SELECT COALESCE(mi.name, '?'), COALESCE(mt.name, '?') FROM match_work_orders w "
      "LEFT JOIN members mi ON mi.client_uid = w.initiator_client_uid "
      "LEFT JOIN members mt ON mt.client_uid = w.target_client_uid WHERE w.work_order_uid = ?");
  if (!st) return std::nullopt;
  st->bind_all(record_uid);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::string label = st->get_text(0) + " × " + st->get_text(1);
  st->reset();
  return label;
}

std::string_view conflict_type_text(ConflictType type) {
  switch (type) {
    case ConflictType::ConcurrentUpdate: return "concurrent_update";
    case ConflictType::UpdateVsDelete: return "update_vs_delete";
    case ConflictType::DeleteVsUpdate: return "delete_vs_update";
    case ConflictType::ConcurrentDelete: return "concurrent_delete";
  }
  // Reached only by a value outside the enumerators; the switch itself returns for each named one.
  return "concurrent_update";
}

std::optional<ConflictRecord> check_member_conflict(const db::PoolHandle& pool, const SyncEvent& event) {
  if (!event.data.is_object()) return std::nullopt;
  auto uid = event.data.find("client_uid");
  if (uid == event.data.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& client_uid = uid->get_ref<const std::string&>();

  auto conn = pool->acquire();
  // None tells the caller that no conflict was found, not that the comparison took place: a failed
  // acquire ends the same way as a newer incoming version.
  if (!conn) return std::nullopt;
  // A delete changes the status alone: only a newer change of the status stands against it, never
  // an edit of other fields.
  const bool deletion = event.event_type == "member_deleted";
  std::optional<RecordVersion> local;
  if (deletion) {
    // With the status at clock 4, a name edit at clock 9 and a delete at clock 6, only the 4
    // counts and the delete passes. Measured against the newest version of the whole client, it
    // would lose to the name edit.
    auto status = load_record_version(**conn, RecordKind::Member, client_uid, "status");
    if (status) local = *status;
  } else {
    local = local_member_version(**conn, client_uid);
  }
  if (!local) return std::nullopt;
  const RecordVersion incoming = event_version(event);
  // Held clock 8 against incoming clock 6 is a conflict; at 8 against 8 the later time decides,
  // then the origin account.
  if (*local < incoming) return std::nullopt;

  ConflictRecord record;
  // The type names the local side first and the incoming side second, so a received delete that
  // meets a held change is "update_vs_delete".
  record.conflict_type = deletion ? ConflictType::UpdateVsDelete : ConflictType::ConcurrentUpdate;
  // Not newer than what is held here (an equal version is this very change again).
  record.local_wins = true;
  record.record_uid = client_uid;

  // The local row's id is preferred. When the client has no row or the query fails, the payload's
  // `id` is taken, and the field stays empty if that is no usable integer either.
  auto member = (*conn)->query_int("SELECT id FROM members WHERE client_uid = ?", client_uid);
  if (member && *member) record.member_id = **member;
  else record.member_id = integer_member(event.data, "id");

  // A new id is drawn for every decision, so checking the same event twice gives two records with
  // different conflict ids but the same event id.
  record.conflict_id = crypto::uuid_v4();
  record.event_id = event.event_id;
  record.local_timestamp = local->time;
  record.incoming_timestamp = incoming.time;
  record.local_lamport_clock = local->lamport;
  record.incoming_lamport_clock = incoming.lamport;
  record.local_origin_id = origin_or_none(local->origin);
  record.incoming_origin_id = origin_or_none(incoming.origin);
  return record;
}

void log_sync_conflict(std::string_view log_tag, const db::PoolHandle& pool, const ConflictRecord& record,
                       std::string_view consequence) {
  std::string_view resolution = record.local_wins ? "local_wins" : "incoming_wins";
  // Acquiring and inserting share one lambda so that a failure of either reaches the single error
  // line below, which carries the consequence text. The insert names no `kept_value` or
  // `replaced_value`, because the decision covers the whole record and not one field.
  auto write = [&]() -> db::DbResult {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execute(
        "INSERT INTO sync_conflict_log (conflict_id, event_id, member_id, conflict_type, local_lamport_clock, "
        "incoming_lamport_clock, local_timestamp, incoming_timestamp, resolution, record_kind, record_uid, "
        "field_name, record_label, local_origin_id, incoming_origin_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        record.conflict_id, record.event_id, record.member_id, conflict_type_text(record.conflict_type),
        record.local_lamport_clock, record.incoming_lamport_clock, record.local_timestamp, record.incoming_timestamp,
        resolution, record_kind_text(RecordKind::Member), record.record_uid, kWholeRecord,
        record_label_of(**conn, RecordKind::Member, record.record_uid), record.local_origin_id,
        record.incoming_origin_id);
  };
  if (auto written = write(); !written) {
    log::error(kTarget, "[{}] 冲突账未记上（事件 {}，本条冲突的后果：{}）：{}", log_tag, record.event_id, consequence,
               "Failed to log conflict: " + written.error());
    return;
  }
  log::info(kTarget, "[Sync] Conflict logged: {} ({}) → {}", record.event_id, conflict_type_text(record.conflict_type),
            resolution);
}

db::DbResult log_record_conflict(db::Connection& conn, const RecordConflict& conflict) {
  // All three conditions are needed. If both versions come from account 12 and the incoming one
  // wins, nothing is written and success is returned; if the local one wins, the row is written.
  // Work orders always get their row.
  if (conflict.kind == RecordKind::Member && !conflict.local_wins &&
      one_authors_both(origin_or_none(conflict.local.origin), origin_or_none(conflict.incoming.origin)))
    return {};
  const std::string_view resolution = conflict.local_wins ? "local_wins" : "incoming_wins";
  // A label given by the caller spares the query. Otherwise it is read on the same connection and
  // therefore sees changes of the transaction that are not yet committed.
  const std::optional<std::string> label =
      conflict.record_label ? conflict.record_label : record_label_of(conn, conflict.kind, conflict.record_uid);
  // Values are stored by outcome, not by side: with local "A", incoming "B" and a local win, "A"
  // is kept and "B" replaced; an incoming win swaps them. A side without a value is stored as
  // NULL.
  const auto& kept = conflict.local_wins ? conflict.local_value : conflict.incoming_value;
  const auto& replaced = conflict.local_wins ? conflict.incoming_value : conflict.local_value;
  auto written = conn.execute(
      "INSERT INTO sync_conflict_log (conflict_id, event_id, member_id, conflict_type, local_lamport_clock, "
      "incoming_lamport_clock, local_timestamp, incoming_timestamp, resolution, record_kind, record_uid, field_name, "
      "record_label, kept_value, replaced_value, local_origin_id, incoming_origin_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      crypto::uuid_v4(), conflict.event_id, conflict.member_id, conflict_type_text(ConflictType::ConcurrentUpdate),
      conflict.local.lamport, conflict.incoming.lamport, conflict.local.time, conflict.incoming.time, resolution,
      record_kind_text(conflict.kind), conflict.record_uid, conflict.field, label, kept, replaced,
      origin_or_none(conflict.local.origin), origin_or_none(conflict.incoming.origin));
  // Unlike log_sync_conflict, the failure goes back to the caller, who owns the transaction and
  // decides whether to roll it back.
  if (!written) return written;
  log::info(kTarget, "[Sync] Conflict logged: {} ({} {} {}) → {}", conflict.event_id, record_kind_text(conflict.kind),
            conflict.record_uid, conflict.field.empty() ? std::string_view("*") : std::string_view(conflict.field),
            resolution);
  return {};
}

}  // namespace corvalen::sync
