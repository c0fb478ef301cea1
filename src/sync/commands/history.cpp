#include "sync/commands/history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/row_reader.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kColumns =
    "conflict_id, event_id, member_id, conflict_type, local_lamport_clock, incoming_lamport_clock, resolution, "
    "resolved_at, record_kind, record_uid, field_name";

std::unexpected<std::string> query_failed(const std::string& cause) {
  return std::unexpected("Failed to query conflict history: " + cause);
}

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
  if (!st.is_null(2)) {
    auto member = integer("member_id");
    if (!member) return std::unexpected(member.error());
    out.member_id = *member;
  }
  for (auto [index, field] : {std::pair{8, &out.record_kind}, {9, &out.record_uid}, {10, &out.field_name}}) {
    *field = st.get_opt_text(index);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json SyncConflictRecord::to_json() const {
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
  return out;
}

std::int64_t effective_conflict_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kConflictHistoryDefaultLimit;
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
  auto st = (*conn)->prepare(fmt::format("SELECT {} FROM sync_conflict_log {} ORDER BY resolved_at DESC LIMIT ?",
                                         kColumns, member_id ? "WHERE member_id = ?" : ""));
  if (!st) return query_failed(st.error());
  int index = 1;
  if (member_id) st->bind(index++, *member_id);
  st->bind(index, rows);

  std::vector<SyncConflictRecord> out;
  for (;;) {
    auto next = st->step();
    if (!next) return query_failed(next.error());
    if (!*next) break;
    auto record = read_conflict(*st);
    if (!record) return query_failed(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace corvalen::sync
