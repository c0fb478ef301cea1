// A matchmaker's in-app notifications in `notifications` of the account database: the unread list
// (with a once-per-process sweep of read rows past their retention) and marking one read.
// Called by the IPC commands below; the sweep flag is a process-wide atomic, safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct LocalNotification {
  std::int64_t id = 0;
  std::int64_t matchmaker_id = 0;
  std::string content;
  bool is_read = false;
  std::string created_at;
};

void to_json(nlohmann::ordered_json& j, const LocalNotification& n);

// Days a read notification is kept before the sweep deletes it.
inline constexpr int kNotificationRetentionDays = 30;

// Deletes read notifications older than the retention, for every matchmaker; DATABASE_ERROR on failure.
AppResult<void> sweep_read_notifications(db::Connection& conn);
// The process-wide flag: set by the first unread query that had a database, never reset by the program.
std::atomic<bool>& notification_sweep_done();
// Runs the sweep when no earlier call of this process has; a failing sweep is only logged.
void sweep_read_notifications_once(db::Connection& conn);
// The matchmaker's unread notifications, newest first, at most 200.
AppResult<std::vector<LocalNotification>> unread_notifications(db::Connection& conn, std::int64_t matchmaker_id);
// Marks one notification read; an unknown id changes nothing and is not an error.
AppResult<void> mark_notification_read(db::Connection& conn, std::int64_t notification_id);

void register_notifications_commands(Catalogue& catalogue);

}  // namespace corvalen
