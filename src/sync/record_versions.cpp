/*
 * Turns the versions that order competing changes into text, JSON and table rows, and keeps the
 * Lamport clock behind them. Times from events, payloads and the system clock go through
 * canonical_version_time, so that stored texts can be compared as they stand. A version taken from
 * an event or payload reaches the table through store_record_version, which keeps the greater one.
 * observe_version and next_local_version work on the account's clock row, the first raising it for
 * what was received, the second drawing a new number from it. Database functions pass a failed
 * statement on as the error value.
 */
#include "sync/record_versions.hpp"

#include <fmt/format.h>

#include "models/json_reader.hpp"
#include "sync/sync_event.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

// A missing key and a negative number both end as none, so version_from_json needs a single test
// per number.
std::optional<std::int64_t> non_negative_integer(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  std::int64_t v = 0;
  if (it == object.end() || models::json_reader::JsonValue<std::int64_t>::read(*it, v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// These texts are the record_kind values in the table; changing one leaves the rows already
// written under the old text unfound.
std::string_view record_kind_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::Member: return "member";
    case RecordKind::WorkOrder: return "work_order";
  }
  return "member";
}

std::string canonical_version_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(t);
  // Floor rather than truncation, so that instants before 1970 keep a time of day that is not
  // negative: one nanosecond before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(nanos - day)};
  // Zero padding keeps all fields at full width: five milliseconds give ".005000000", which sorts
  // below ".010000000" as text too.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<std::string> canonical_version_time(std::string_view rfc3339) {
  // The instant is held in nanoseconds, which reach from 1677 to 2262; years near either end are
  // refused rather than wrapped around.
  int year = 0;
  if (rfc3339.size() < 4) return std::nullopt;
  for (char c : rfc3339.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  // Tested on the year as written, before parsing. An offset may still move the UTC result across
  // New Year, which the margin absorbs: 1678-01-01T00:30:00+01:00 is 1677-12-31T23:30:00Z, still
  // within nanosecond range.
  if (year < 1678 || year > 2261) return std::nullopt;
  auto instant = timefmt::parse_rfc3339(rfc3339);
  if (!instant) return std::nullopt;
  return canonical_version_time(*instant);
}

RecordVersion event_version(const SyncEvent& event) {
  // An unreadable timestamp does not reject the event: with equal clocks it loses to any readable
  // time, and a higher clock still wins.
  return RecordVersion{event.lamport_clock, canonical_version_time(event.timestamp).value_or(""), event.sender_id};
}

nlohmann::json version_json(const RecordVersion& version) {
  return nlohmann::json{{"lamport", version.lamport}, {"time", version.time}, {"origin", version.origin}};
}

// Stricter than event_version: an unreadable time refuses the whole version instead of leaving the
// time empty.
std::optional<RecordVersion> version_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto lamport = non_negative_integer(value, "lamport");
  auto origin = non_negative_integer(value, "origin");
  auto time = value.find("time");
  if (!lamport || !origin || time == value.end() || !time->is_string()) return std::nullopt;
  // Rewritten even when valid, because versions compare as text: "2024-05-01T10:00:00+02:00"
  // becomes "2024-05-01T08:00:00.000000000Z".
  auto canonical = canonical_version_time(time->get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  return RecordVersion{*lamport, std::move(*canonical), *origin};
}

db::DbValue<std::optional<RecordVersion>> load_record_version(db::Connection& conn, RecordKind kind,
                                                              std::string_view uid, std::string_view field) {
  auto st = conn.prepare(
      "SELECT lamport, event_time, origin_id FROM sync_record_versions "
      "WHERE record_kind = ? AND record_uid = ? AND field_name = ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(record_kind_text(kind), uid, field);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success holding an empty optional, which callers must tell apart from the error
  // value.
  if (!*row) return std::optional<RecordVersion>{};
  return std::optional<RecordVersion>(RecordVersion{st->get_int(0), st->get_text(1), st->get_int(2)});
}

db::DbValue<std::map<std::string, RecordVersion>> load_record_versions(db::Connection& conn, RecordKind kind,
                                                                       std::string_view uid) {
  auto st = conn.prepare(
      "SELECT field_name, lamport, event_time, origin_id FROM sync_record_versions "
      "WHERE record_kind = ? AND record_uid = ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(record_kind_text(kind), uid);
  std::map<std::string, RecordVersion> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The upsert's conflict target requires field names to be unique within a record, so emplace
    // meets no duplicate key.
    out.emplace(st->get_text(0), RecordVersion{st->get_int(1), st->get_text(2), st->get_int(3)});
  }
  return out;
}

// Comparison and write are separate statements; they need one write transaction for the comparison
// to still hold at the write.
db::DbValue<bool> store_record_version(db::Connection& conn, RecordKind kind, std::string_view uid,
                                       std::string_view field, const RecordVersion& version) {
  auto stored = load_record_version(conn, kind, uid, field);
  if (!stored) return std::unexpected(stored.error());
  // Equality also counts as not stored, so a repeated version returns false. Against a stored (5,
  // t, 2), (5, t, 3) is written and (5, t, 2) is not.
  if (*stored && **stored >= version) return false;
  auto written = conn.execute(
      "INSERT INTO sync_record_versions (record_kind, record_uid, field_name, lamport, event_time, origin_id) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(record_kind, record_uid, field_name) DO UPDATE SET "
      "lamport = excluded.lamport, event_time = excluded.event_time, origin_id = excluded.origin_id",
      record_kind_text(kind), uid, field, version.lamport, version.time, version.origin);
  if (!written) return std::unexpected(written.error());
  return true;
}

// Afterwards any version of the record is accepted again, however old. The account's clock row is
// untouched, so local numbering does not fall back.
db::DbResult forget_record_versions(db::Connection& conn, RecordKind kind, std::string_view uid) {
  return conn.execute("DELETE FROM sync_record_versions WHERE record_kind = ? AND record_uid = ?",
                      record_kind_text(kind), uid);
}

// With a clock at 4, a highest record version of 9 and a highest applied event of 7, the result is
// 10; with no rows anywhere it is 1. Both subqueries span all accounts. COALESCE is needed because
// SQLite's multi-argument MAX yields NULL if one argument is NULL.
db::DbValue<RecordVersion> next_local_version(db::Connection& conn, std::int64_t account_id,
                                              std::chrono::system_clock::time_point now) {
  // One statement, so that an outbound increment or a received event raising the clock meanwhile
  // is never overwritten by a value read before it.
  auto clock = conn.query_int(
      "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) "
      "VALUES (?1, MAX((SELECT COALESCE(MAX(lamport), 0) FROM sync_record_versions), "
      "                (SELECT COALESCE(MAX(lamport_clock), 0) FROM applied_sync_events)) + 1, CURRENT_TIMESTAMP) "
      "ON CONFLICT(matchmaker_id) DO UPDATE SET lamport_clock = MAX(sync_metadata.lamport_clock, "
      "    (SELECT COALESCE(MAX(lamport), 0) FROM sync_record_versions), "
      "    (SELECT COALESCE(MAX(lamport_clock), 0) FROM applied_sync_events)) + 1, "
      "  last_sync_at = CURRENT_TIMESTAMP "
      "RETURNING lamport_clock",
      account_id);
  if (!clock) return std::unexpected(clock.error());
  if (!*clock) return std::unexpected(std::string("no clock row returned"));
  return RecordVersion{**clock, canonical_version_time(now), account_id};
}

// A clock at 12 stays 12 for a received 9 and becomes 15 for a received 15; next_local_version
// adds the one. An existing row keeps its last_sync_at.
db::DbResult observe_version(db::Connection& conn, std::int64_t account_id, std::int64_t lamport) {
  return conn.execute(
      "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
      "ON CONFLICT(matchmaker_id) DO UPDATE SET lamport_clock = MAX(sync_metadata.lamport_clock, ?2)",
      account_id, lamport);
}

}  // namespace corvalen::sync
