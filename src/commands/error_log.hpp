// The local error log: reports the page sends about its own failures, kept in `error_logs` of the
// account database until the crash-report upload marks them synced, and a database-free path that
// writes a page error straight into the application log.
// Called by the IPC commands below (and by tests); stateless, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// One report as the page sends it.
struct ErrorLogPayload {
  std::string error_type;
  std::string message;
  std::optional<std::string> stack_trace;
  std::optional<std::string> route_path;
  std::optional<std::string> app_version;
};

// One stored row as the page receives it (without the synced flag).
struct ErrorLogEntry {
  std::int64_t id = 0;
  std::string error_type;
  std::string message;
  std::optional<std::string> stack_trace;
  std::optional<std::string> route_path;
  std::optional<std::string> app_version;
  std::string created_at;
};

void to_json(nlohmann::ordered_json& j, const ErrorLogEntry& e);

// Reads the page's payload object; the failure text names the first missing or ill-typed key.
std::expected<ErrorLogPayload, std::string> parse_error_log_payload(const nlohmann::json& v);

// Inserts one report; the new row id, or DATABASE_ERROR.
AppResult<std::int64_t> insert_error_log(db::Connection& conn, const ErrorLogPayload& payload);
// Newest rows first, at most the clamped limit (1..1000, default 100).
AppResult<std::vector<ErrorLogEntry>> recent_error_logs(db::Connection& conn, std::optional<std::int64_t> limit);
// Rows not yet synced, oldest first, at most the clamped limit.
AppResult<std::vector<ErrorLogEntry>> unsynced_error_logs(db::Connection& conn, std::optional<std::int64_t> limit);
// Marks the rows with these ids synced; unknown ids are ignored, an empty list touches nothing.
AppResult<void> mark_error_logs_synced(db::Connection& conn, const std::vector<std::int64_t>& ids);

// The effective limit of the two queries.
std::int64_t clamp_error_log_limit(std::optional<std::int64_t> limit);

void register_error_log_commands(Catalogue& catalogue);

}  // namespace corvalen
