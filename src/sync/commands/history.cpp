/*
 * Reads logged sync conflicts back as records ready for display. get_conflict_history joins two
 * SQL fragments into one SELECT, binds the optional client and the row limit, and passes each row
 * it steps to read_conflict. That function copies the raw columns, then asks author and
 * conflict_field_label to turn account ids and field keys into words, and sorts the local and
 * incoming versions into a kept and a replaced side. The column order of the SELECT is shared
 * knowledge between the query and the reader. Nothing is kept between calls, and the first failure
 * ends the read without a partial list.
 */
#include "sync/commands/history.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/row_reader.hpp"
#include "models/matchmaker.hpp"
#include "models/member_fields.hpp"

namespace corvalen::sync {
namespace {

// read_conflict takes many of these columns by position, counted from 0: member_id is 2,
// record_kind 8, the label 11, the origin ids 14 and 15, their names 16 and 17, the timestamps 18
// and 19, the roles 20 and 21. A column inserted in the middle shifts the later ones without an
// SQL error, so add new ones at the end or renumber the reader.
constexpr std::string_view kColumns =
    "c.conflict_id, c.event_id, c.member_id, c.conflict_type, c.local_lamport_clock, c.incoming_lamport_clock, "
    "c.resolution, c.resolved_at, c.record_kind, c.record_uid, c.field_name, "
    "COALESCE(c.record_label, m.name) AS record_label, c.kept_value, c.replaced_value, "
    "c.local_origin_id, c.incoming_origin_id, lo.name AS local_origin_name, io.name AS incoming_origin_name, "
    "c.local_timestamp, c.incoming_timestamp, lo.role AS local_origin_role, io.role AS incoming_origin_role";

// Rows written before conflicts carried their label name the client by its current row.
constexpr std::string_view kJoins =
    "FROM sync_conflict_log c LEFT JOIN members m ON m.id = c.member_id "
    "LEFT JOIN matchmakers lo ON lo.id = c.local_origin_id "
    "LEFT JOIN matchmakers io ON io.id = c.incoming_origin_id";

constexpr std::string_view kWholeClientLabel = "整条客户资料";
constexpr std::string_view kWholeWorkOrderLabel = "整张工单";
constexpr std::string_view kWorkOrderKind = "work_order";

// Who made a version: the account's name where this device knows it, else its role (a row that
// still carries the placeholder of its account names nobody the user knows). An account without a
// row here is a matchmaker: a device holds the rows of its administrator and of its team.
std::optional<std::string> author(const std::optional<std::int64_t>& id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& role) {
  if (!id) return std::nullopt;
  if (!name) return std::string(models::kRoleMatchmaker);
  return models::matchmaker_display_name(*name, role.value_or(""), *id);
}

// Gives connection, statement and row failures the same prefix; the pool's own error is passed on
// without it.
std::unexpected<std::string> query_failed(const std::string& cause) {
  return std::unexpected("Failed to query conflict history: " + cause);
}

// Columns that must hold a value go through the two lambdas, whose error names the column.
// Nullable ones are read by index as optionals, so a NULL there is an ordinary result.
std::expected<SyncConflictRecord, std::string> read_conflict(const db::Statement& st) {
  db::RowReader row(st);
  auto text = [&](std::string_view column) -> std::expected<std::string, std::string> {
    if (auto v = row.text(column)) return std::move(*v);
    return std::unexpected(fmt::format("column `{}` is not a text", column));
  };
  auto integer = [&](std::string_view column) -> std::expected<std::int64_t, std::string> {
    if (auto v = row.int64(column)) return *v;
    return std::unexpected(fmt::format("column `{}` is not an integer", column));
  };
  SyncConflictRecord out;
  for (auto [column, field] : {std::pair{"conflict_id", &out.conflict_id}, {"event_id", &out.event_id},
                               {"conflict_type", &out.conflict_type}, {"resolution", &out.resolution},
                               {"resolved_at", &out.resolved_at}}) {
    auto v = text(column);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [column, field] : {std::pair{"local_lamport_clock", &out.local_lamport_clock},
                               {"incoming_lamport_clock", &out.incoming_lamport_clock}}) {
    auto v = integer(column);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // The NULL test has to come before integer(), which would otherwise fail the whole record. A
  // work order's conflict, which has no client, keeps member_id empty.
  if (!st.is_null(2)) {
    auto member = integer("member_id");
    if (!member) return std::unexpected(member.error());
    out.member_id = *member;
  }
  for (auto [index, field] : {std::pair{8, &out.record_kind}, {9, &out.record_uid}, {10, &out.field_name},
                              {11, &out.client_name}, {12, &out.kept_value}, {13, &out.replaced_value}}) {
    *field = st.get_opt_text(index);
  }
  // Needs record_kind and field_name from the loop above, so it must stay after it.
  out.field_label = conflict_field_label(out.record_kind, out.field_name);
  // A NULL origin becomes an empty optional, and author then returns no name. An origin id that is
  // set but has no joined matchmakers row still yields the matchmaker role: id 7 with a NULL in
  // column 16 is shown by role.
  auto origin = [&](int index) { return st.is_null(index) ? std::nullopt : std::optional<std::int64_t>(st.get_int(index)); };
  const auto local_by = author(origin(14), st.get_opt_text(16), st.get_opt_text(20));
  const auto incoming_by = author(origin(15), st.get_opt_text(17), st.get_opt_text(21));
  const auto local_at = st.get_opt_text(18);
  const auto incoming_at = st.get_opt_text(19);
  // The log stores versions as local and incoming, while the reader sees kept and replaced. With
  // "local_wins", kept_by comes from columns 14, 16 and 20 and kept_at from 18, and the incoming
  // side becomes the replaced one. Any other resolution text counts as the incoming version having
  // been kept.
  const bool local_kept = out.resolution == "local_wins";
  out.kept_by = local_kept ? local_by : incoming_by;
  out.kept_at = local_kept ? local_at : incoming_at;
  out.replaced_by = local_kept ? incoming_by : local_by;
  out.replaced_at = local_kept ? incoming_at : local_at;
  return out;
}

}  // namespace

std::optional<std::string> conflict_field_label(const std::optional<std::string>& record_kind,
                                                const std::optional<std::string>& field_name) {
  // No field name and an empty one mean different things: a NULL gives no label, while an empty
  // name stands for the record as a whole. In the empty case any kind other than "work_order", a
  // NULL kind included, gets the client wording.
  if (!field_name) return std::nullopt;
  if (field_name->empty())
    return std::string(record_kind == std::string(kWorkOrderKind) ? kWholeWorkOrderLabel : kWholeClientLabel);
  if (const auto* entry = models::member_field_by_name(*field_name)) return std::string(entry->label);
  // A key the form does not list is shown by its own name, without the prefix.
  return models::member_form_key_of_field(*field_name);
}

nlohmann::ordered_json SyncConflictRecord::to_json() const {
  // Every key is written even when its value is unknown, as null, so a consumer can rely on the
  // full set. The ordered type keeps the keys in the order they are assigned here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["conflictId"] = conflict_id;
  out["eventId"] = event_id;
  out["memberId"] = member_id ? nlohmann::ordered_json(*member_id) : nlohmann::ordered_json(nullptr);
  out["conflictType"] = conflict_type;
  out["localLamportClock"] = local_lamport_clock;
  out["incomingLamportClock"] = incoming_lamport_clock;
  out["resolution"] = resolution;
  out["resolvedAt"] = resolved_at;
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["recordKind"] = text_or_null(record_kind);
  out["recordUid"] = text_or_null(record_uid);
  out["fieldName"] = text_or_null(field_name);
  out["clientName"] = text_or_null(client_name);
  out["fieldLabel"] = text_or_null(field_label);
  out["keptValue"] = text_or_null(kept_value);
  out["replacedValue"] = text_or_null(replaced_value);
  out["keptBy"] = text_or_null(kept_by);
  out["keptAt"] = text_or_null(kept_at);
  out["replacedBy"] = text_or_null(replaced_by);
  out["replacedAt"] = text_or_null(replaced_at);
  return out;
}

std::int64_t effective_conflict_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kConflictHistoryDefaultLimit;
  // Out-of-range requests are adjusted, not refused: 0 and -5 become 1, 120 stays 120, and 1000
  // becomes 200.
  return std::clamp<std::int64_t>(*limit, 1, kConflictHistoryMaxLimit);
}

std::expected<std::vector<SyncConflictRecord>, std::string> get_conflict_history(const SharedPool& shared,
                                                                                 std::optional<std::int64_t> member_id,
                                                                                 std::optional<std::int64_t> limit) {
  const std::int64_t rows = effective_conflict_limit(limit);
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  auto conn = (*pool)->acquire();
  if (!conn) return query_failed(conn.error());
  // Only fixed text is formatted into the statement; the client id and the limit are bound as
  // parameters. Rows with an equal resolved_at have no defined order among themselves.
  auto st = (*conn)->prepare(fmt::format("SELECT {} {} {} ORDER BY c.resolved_at DESC LIMIT ?", kColumns, kJoins,
                                         member_id ? "WHERE c.member_id = ?" : ""));
  if (!st) return query_failed(st.error());
  int index = 1;
  // The WHERE clause and this bind depend on the same condition. With a client the id is parameter
  // 1 and the limit 2; without one the limit is parameter 1.
  if (member_id) st->bind(index++, *member_id);
  st->bind(index, rows);

  std::vector<SyncConflictRecord> out;
  for (;;) {
    auto next = st->step();
    if (!next) return query_failed(next.error());
    if (!*next) break;
    auto record = read_conflict(*st);
    // One unreadable row fails the whole request, and the records already collected are dropped.
    if (!record) return query_failed(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace corvalen::sync
