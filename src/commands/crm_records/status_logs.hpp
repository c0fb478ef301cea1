// Member status-change records: the row writer, the activity entries that follow a change, and the
// page's own log entries (add_status_change_log, get_client_status_logs). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "commands/timeline/timeline.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

struct StatusChange {
  std::string old_status;
  std::string new_status;
  std::string operator_name;
  std::optional<std::string> note;
};

// One status_change_logs row on `conn` (a pooled connection or an open transaction). A row with a
// `change_uid` travels with its client's events (src/sync/service_record_payload): the changes
// that travel themselves get one, a change every device makes for itself (the expiry) none.
AppResult<void> insert_status_change_log(db::Connection& conn, std::int64_t member_id, const std::string& old_status,
                                         const std::string& new_status, const std::string& operator_name,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& change_uid = std::nullopt);

// The timeline text of a change: "{old} → {new}", then " ({note})" when there is a note (also an
// empty one).
std::string status_change_text(const std::string& old_status, const std::string& new_status,
                               const std::optional<std::string>& note);

// The timeline entry of a change on member `member_id` (entity "member", action "状态变更").
ActivityEntry status_change_entry(std::int64_t member_id, const StatusChange& change);

// One "状态变更" activity entry per change ("{old} → {new}" and " ({note})"); failures are only logged.
void log_status_change_activity(const db::PoolHandle& pool, std::int64_t member_id,
                                const std::vector<StatusChange>& changes);
// The same entries inside the write transaction the caller has open on `conn`, each in a savepoint
// of its own (add_activity_log_within); true when any was written, and the caller then wakes the
// activity-log sync after its commit.
bool log_status_change_activity(db::Connection& conn, std::int64_t member_id, const std::vector<StatusChange>& changes);

// One status_change_logs row as the page reads it.
struct StatusChangeLog {
  std::int64_t id = 0;
  std::string before_status;
  std::string after_status;
  std::string change_time;
  std::string operator_name;
  std::optional<std::string> notes;

  nlohmann::ordered_json to_json() const;  // {"id","fromStatus","toStatus","changedAt","changedBy","note"}
};

// The log row the page reports, auto-committed, then its timeline entry (failure only logged).
AppResult<std::int64_t> add_status_change_log(const db::PoolHandle& pool, std::int64_t client_id,
                                              const StatusChange& change);
// The member's rows, newest first (higher id first within one second).
AppResult<std::vector<StatusChangeLog>> get_client_status_logs(const db::PoolHandle& pool, std::int64_t client_id);

// add_status_change_log, get_client_status_logs.
void register_status_log_commands(Catalogue& catalogue);

}  // namespace corvalen
