// Conflicts between a received change of a client or work order and the version this device
// holds, decided by the one order of versions (src/sync/record_versions: Lamport clock, then the
// canonical UTC time, then the origin account), which every device applies identically.
// A received member_updated is compared as a whole with the newest version held for the client: its
// stored field versions (own edits included) and the latest ledger row of `applied_sync_events`
// (its local `applied_at` read as an instant); a received member_deleted only with the version
// held for the status, so that an edit of other fields never undoes a delete. An incoming version
// that is not greater loses. A member_created that names its edit's fields is merged field by field by
// its applier, which writes a `RecordConflict` per field that lost ("local_wins") or won over a
// concurrent local version ("incoming_wins"). Each decided conflict is one row of
// `sync_conflict_log`, naming its record. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "sync/member_versions.hpp"
#include "sync/record_versions.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

enum class ConflictType { ConcurrentUpdate, UpdateVsDelete, DeleteVsUpdate, ConcurrentDelete };

// "concurrent_update", "update_vs_delete", "delete_vs_update", "concurrent_delete".
std::string_view conflict_type_text(ConflictType type);

struct ConflictRecord {
  std::optional<std::int64_t> member_id;
  std::string record_uid;  // the client's uid
  std::string conflict_id;
  std::string event_id;
  std::string local_timestamp;
  std::string incoming_timestamp;
  std::int64_t local_lamport_clock = 0;
  std::int64_t incoming_lamport_clock = 0;
  bool local_wins = false;
  ConflictType conflict_type = ConflictType::ConcurrentUpdate;
  std::optional<std::int64_t> local_origin_id;
  std::optional<std::int64_t> incoming_origin_id;
};

// What each decision costs, for the log line of a conflict whose row could not be written.
inline constexpr std::string_view kLocalWinsConsequence = "本机版本保留，传入载荷已丢弃（对方设备上的这次编辑未落地）";
inline constexpr std::string_view kIncomingWinsConsequence = "本机版本被传入载荷覆盖（本机在这次编辑之前的改动已丢失）";

// For a member_updated or member_deleted event: none when its version is greater than every one
// held for the client (for a member_deleted: than the version held for its status), also when the
// event has no client uid, nothing is held or nothing can be read; else the conflict, which the
// local version wins. Never fails.
std::optional<ConflictRecord> check_member_conflict(const db::PoolHandle& pool, const SyncEvent& event);

// Writes the conflict's row and logs it; a failed write is logged at error level with the
// consequence text and otherwise ignored.
void log_sync_conflict(std::string_view log_tag, const db::PoolHandle& pool, const ConflictRecord& record,
                       std::string_view consequence);

// A field (or whole record) of a client or work order where an incoming version met a local one
// and one of them lost: the losing side's edit is not on this device.
struct RecordConflict {
  RecordKind kind = RecordKind::Member;
  std::string record_uid;
  std::string field;                     // kWholeRecord for the record as a whole
  std::optional<std::int64_t> member_id;  // the local client row; none for work orders
  std::string event_id;
  RecordVersion local;
  RecordVersion incoming;
  bool local_wins = false;
  // The two sides' values as the reader shows them (conflict_value_text); none when a side had
  // none or the conflict is about the record as a whole.
  std::optional<std::string> local_value{};
  std::optional<std::string> incoming_value{};
  // The record's name for the reader; none: log_record_conflict reads it (the client's name, a work
  // order's two clients' names).
  std::optional<std::string> record_label{};
};

// A field's value as the conflict history shows it: texts as they are, contact values masked by
// mask_contact_value, gender and truth values in words, lists joined by "、", numbers and other
// values as JSON text; none for null, an empty text or an empty list.
std::optional<std::string> conflict_value_text(std::string_view field, const nlohmann::json& value);

// A field of a client record (a member payload taken apart) as the conflict history shows it: a
// contact value is opened under its owner's key first (a plain one stays), so that the history
// masks the value, never its sealed form; one that no key opens is shown as none.
std::optional<std::string> member_conflict_value(const MemberFields& fields, std::string_view field);

// The client's name (members.name of its uid), or a work order's two clients' names joined by " × "
// (an absent side "?"); none when the record is not held.
std::optional<std::string> record_label_of(db::Connection& conn, RecordKind kind, std::string_view record_uid);

// One "concurrent_update" row of `sync_conflict_log` for the conflict, on the caller's connection
// (inside the applier's transaction, so that a rolled-back apply leaves no row), with the two
// versions' clocks, times and origin accounts, the record's label, the kept and the replaced value,
// then an info line; nothing when a client's field is replaced by a later save of the account that
// made the replaced version. Fails with SQLite's text.
db::DbResult log_record_conflict(db::Connection& conn, const RecordConflict& conflict);

}  // namespace corvalen::sync
