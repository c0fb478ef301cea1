// Reading the local audit trail: `AuditLogFilter` (the argument `filter` of both audit commands),
// `AuditLogEntry`, the filtered query `query_audit_logs_body` that query_audit_logs and
// export_audit_logs share, and the command query_audit_logs. Administrators only; reads only, in
// one statement. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

struct AuditLogFilter {
  std::optional<std::string> event_type;
  std::optional<std::string> user_id;
  std::optional<std::int64_t> matcher_db_id;
  std::optional<std::string> target_id;
  std::optional<std::string> start_time;  // created_at >= it, compared as text
  std::optional<std::string> end_time;    // created_at < it
  std::optional<std::int64_t> limit;      // 200 when absent, else within 1..1000
};

struct AuditLogEntry {
  std::string id;
  std::string event_type;
  std::optional<std::string> user_id;
  std::optional<std::int64_t> matcher_db_id;
  std::optional<std::string> target_id;
  std::string payload;  // the stored JSON text, passed on unparsed
  std::string created_at;
};

// The filter from its JSON form (object with camelCase keys, or the seven values in order); the
// reader's text when a value has the wrong type.
std::expected<AuditLogFilter, std::string> read_audit_log_filter(const nlohmann::json& value);

// The number of rows a filter asks for: 200 without a limit, else the limit brought into 1..1000.
std::int64_t audit_log_row_limit(const AuditLogFilter& filter);

// The newest rows matching every condition of `filter`. Fails with the error of
// require_admin("查询审计日志") before anything else, the error of get_pool, or INTERNAL_ERROR
// "查询 audit_log 失败: {}" when the statement or a row fails (a NULL payload included).
AppResult<std::vector<AuditLogEntry>> query_audit_logs_body(const SharedPool& shared, const AuditLogFilter& filter);

// The rows as a JSON array of {id, eventType, userId, matcherDbId, targetId, payload, createdAt}.
ReplyJson audit_log_entries_json(const std::vector<AuditLogEntry>& entries);

void register_audit_log_query_commands(Catalogue& catalogue);

}  // namespace corvalen
