/*
 * Reads audit_log rows for an administrator, newest first, and turns them into JSON. Two field
 * tables drive the conversions: one reads the filter from the command's argument, the other maps
 * an entry from the query's columns and to its JSON keys. The query function returns plain entries
 * and a separate function writes them as JSON, so the command only joins the two.
 */
#include "commands/audit_logs/query.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/sql_builder.hpp"
#include "domain/identity.hpp"
#include "models/record_fields.hpp"

namespace corvalen {
namespace {

using models::field;

// The second name is empty because a filter is read from JSON and not from a database row.
const std::array<models::Field<AuditLogFilter>, 7> kFilterFields = {
    field<&AuditLogFilter::event_type>("eventType", ""),
    field<&AuditLogFilter::user_id>("userId", ""),
    field<&AuditLogFilter::matcher_db_id>("matcherDbId", ""),
    field<&AuditLogFilter::target_id>("targetId", ""),
    field<&AuditLogFilter::start_time>("startTime", ""),
    field<&AuditLogFilter::end_time>("endTime", ""),
    field<&AuditLogFilter::limit>("limit", ""),
};
const models::RecordSpec<AuditLogFilter> kFilterSpec{"AuditLogFilter", kFilterFields, /*positional=*/true};

// Each entry pairs a JSON key with a column of the SELECT below, so a renamed column has to change
// in both places.
const std::array<models::Field<AuditLogEntry>, 7> kEntryFields = {
    field<&AuditLogEntry::id>("id", "id"),
    field<&AuditLogEntry::event_type>("eventType", "event_type"),
    field<&AuditLogEntry::user_id>("userId", "user_id"),
    field<&AuditLogEntry::matcher_db_id>("matcherDbId", "matcher_db_id"),
    field<&AuditLogEntry::target_id>("targetId", "target_id"),
    field<&AuditLogEntry::payload>("payload", "payload"),
    field<&AuditLogEntry::created_at>("createdAt", "created_at"),
};
const models::RecordSpec<AuditLogEntry> kEntrySpec{"AuditLogEntry", kEntryFields};

AppError query_failed(const std::string& cause) {
  return AppError::internal(fmt::format("查询 audit_log 失败: {}", cause));
}

}  // namespace

std::expected<AuditLogFilter, std::string> read_audit_log_filter(const nlohmann::json& value) {
  return models::read_record(kFilterSpec, value);
}

std::int64_t audit_log_row_limit(const AuditLogFilter& filter) {
  // Without a limit 200 rows are returned; a given one is forced into 1 to 1000, so 0 becomes 1
  // and 5000 becomes 1000.
  return filter.limit ? std::clamp<std::int64_t>(*filter.limit, 1, 1000) : 200;
}

AppResult<std::vector<AuditLogEntry>> query_audit_logs_body(const SharedPool& shared, const AuditLogFilter& filter) {
  // The check comes first, so a caller who is refused never reaches the database.
  if (auto gate = require_admin("查询审计日志"); !gate) return fail(gate.error());
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());

  // The condition 1=1 holds for each row and lets the optional filters below start with AND,
  // whichever of them is present.
  db::SqlBuilder sql(
      "SELECT id, event_type, user_id, matcher_db_id, target_id, payload, created_at FROM audit_log WHERE 1=1");
  if (filter.event_type) sql.push(" AND event_type = ").push_bind(*filter.event_type);
  if (filter.user_id) sql.push(" AND user_id = ").push_bind(*filter.user_id);
  if (filter.matcher_db_id) sql.push(" AND matcher_db_id = ").push_bind(*filter.matcher_db_id);
  if (filter.target_id) sql.push(" AND target_id = ").push_bind(*filter.target_id);
  // The range includes its start and excludes its end, so two adjoining ranges do not return the
  // same row twice.
  if (filter.start_time) sql.push(" AND created_at >= ").push_bind(*filter.start_time);
  if (filter.end_time) sql.push(" AND created_at < ").push_bind(*filter.end_time);
  sql.push(" ORDER BY created_at DESC LIMIT ").push_bind(audit_log_row_limit(filter));

  auto conn = (*pool)->acquire();
  if (!conn) return fail(query_failed(conn.error()));
  auto st = sql.prepare(**conn);
  if (!st) return fail(query_failed(st.error()));
  // The layout is worked out once from the prepared statement and reused for each row.
  const auto layout = models::row_layout(kEntrySpec, *st);
  std::vector<AuditLogEntry> entries;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(query_failed(row.error()));
    if (!*row) break;
    auto entry = models::read_row(kEntrySpec, *st, layout);
    // One unreadable row fails the whole query; the entries collected so far are dropped.
    if (!entry) return fail(query_failed(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

ReplyJson audit_log_entries_json(const std::vector<AuditLogEntry>& entries) {
  ReplyJson out = ReplyJson::array();
  for (const auto& entry : entries) out.push_back(models::write_record(kEntrySpec, entry));
  return out;
}

void register_audit_log_query_commands(Catalogue& catalogue) {
  catalogue.add("query_audit_logs", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto filter = call.args.required_with("filter", read_audit_log_filter);
    auto entries = query_audit_logs_body(call.shared_pool(), filter);
    if (!entries) return reject(entries.error());
    return audit_log_entries_json(*entries);
  });
}

}  // namespace corvalen
