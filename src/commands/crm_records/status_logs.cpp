#include "commands/crm_records/status_logs.hpp"

#include <fmt/format.h>

#include "commands/timeline/timeline.hpp"
#include "utils/log.hpp"

namespace corvalen {

AppResult<void> insert_status_change_log(db::Connection& conn, std::int64_t member_id, const std::string& old_status,
                                         const std::string& new_status, const std::string& operator_name,
                                         const std::optional<std::string>& notes) {
  auto r = conn.execute(
      "INSERT INTO status_change_logs (client_id, before_status, after_status, operator_name, notes) "
      "VALUES (?, ?, ?, ?, ?)",
      member_id, old_status, new_status, operator_name, notes);
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

void log_status_change_activity(const db::PoolHandle& pool, std::int64_t member_id,
                                const std::vector<StatusChange>& changes) {
  for (const auto& c : changes) {
    ActivityEntry e;
    e.entity_type = "member";
    e.entity_id = member_id;
    e.action_type = "状态变更";
    e.content = fmt::format("{} → {}{}", c.old_status, c.new_status, c.note ? fmt::format(" ({})", *c.note) : "");
    if (auto r = add_activity_log_and_sync(pool, e); !r) {
      log::warn("corvalen::commands::crm_records", "[crm_records] 写入活动日志失败: {}", r.error().to_string());
    }
  }
}

}  // namespace corvalen
