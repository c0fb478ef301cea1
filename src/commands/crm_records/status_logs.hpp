// Member status-change records: the row writer and the activity entries that follow a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One status_change_logs row on `conn` (a pooled connection or an open transaction).
AppResult<void> insert_status_change_log(db::Connection& conn, std::int64_t member_id, const std::string& old_status,
                                         const std::string& new_status, const std::string& operator_name,
                                         const std::optional<std::string>& notes);

// One "状态变更" activity entry per change ("{old} → {new}" and " ({note})"); failures are only logged.
void log_status_change_activity(const db::PoolHandle& pool, std::int64_t member_id,
                                const std::vector<StatusChange>& changes);

}  // namespace corvalen
