// The versions of the clients and work orders this device holds (table `sync_record_versions`), its
// own edits included, and the one order every device applies to them: Lamport clock, then the
// canonical UTC time text, then the id of the account that made the change. A local edit's
// version comes from the account's Lamport clock in `sync_metadata`, the same clock the outbound
// events are stamped with, raised past every version this device has seen. Functions take a
// connection (usually inside the caller's write transaction) and are safe on distinct connections.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace corvalen::sync {

struct SyncEvent;

enum class RecordKind { Member, WorkOrder };

// "member", "work_order".
std::string_view record_kind_text(RecordKind kind);

// The field name of a record's version as a whole.
inline constexpr std::string_view kWholeRecord = "";

struct RecordVersion {
  std::int64_t lamport = 0;
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", or empty when the change's time was unreadable (sorts first).
  std::string time;
  std::int64_t origin = 0;

  // The total order: clock, then time (fixed width, so text order is time order), then origin.
  friend std::strong_ordering operator<=>(const RecordVersion&, const RecordVersion&) = default;
  friend bool operator==(const RecordVersion&, const RecordVersion&) = default;
};

// The canonical form of an RFC 3339 time ("Z" or an offset, any fraction up to nanoseconds);
// none when the text is not RFC 3339 or its year is outside 1678..2261.
std::optional<std::string> canonical_version_time(std::string_view rfc3339);
// The canonical form of an instant.
std::string canonical_version_time(std::chrono::system_clock::time_point t);

// The version an event carries by its envelope fields: its Lamport clock, its timestamp in the
// canonical form (empty when unreadable) and its sender.
RecordVersion event_version(const SyncEvent& event);

// {"lamport": n, "time": "...", "origin": n}, the form versions take inside payloads.
nlohmann::json version_json(const RecordVersion& version);
// The version of that form; none when a member is missing, of the wrong type, negative, or the
// time is not RFC 3339 (the time is returned in the canonical form).
std::optional<RecordVersion> version_from_json(const nlohmann::json& value);

// The stored version of one field of a record (kWholeRecord: of the record); none when there is none.
db::DbValue<std::optional<RecordVersion>> load_record_version(db::Connection& conn, RecordKind kind,
                                                              std::string_view uid,
                                                              std::string_view field = kWholeRecord);
// Every stored version of a record, by field name (the whole record under "").
db::DbValue<std::map<std::string, RecordVersion>> load_record_versions(db::Connection& conn, RecordKind kind,
                                                                       std::string_view uid);
// Stores `version` unless the stored one is greater or equal; true when it was stored.
db::DbValue<bool> store_record_version(db::Connection& conn, RecordKind kind, std::string_view uid,
                                       std::string_view field, const RecordVersion& version);
// Drops every version of a record (after it was deleted here for good).
db::DbResult forget_record_versions(db::Connection& conn, RecordKind kind, std::string_view uid);

// The version of an edit this device makes now as `account_id`: the account's clock raised to
// above every version seen and every event applied, plus one, written back to `sync_metadata`;
// the current time; the account as origin. Fails with SQLite's text.
db::DbValue<RecordVersion> next_local_version(db::Connection& conn, std::int64_t account_id,
                                              std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now());

// Raises the account's clock to at least `lamport` (the Lamport rule for a received version, won
// or lost), so that this device's next edit is ordered after everything it has seen.
db::DbResult observe_version(db::Connection& conn, std::int64_t account_id, std::int64_t lamport);

}  // namespace corvalen::sync
