/*
 * Serves the unread list and the mark-as-read update on the account database, and clears out old
 * read rows along the way. A request for the list first tries the sweep, which an atomic flag lets
 * through once per process, and then runs the query on the same connection. The sweep touches only
 * rows already read, so it cannot change the list that follows, and its failure does not stop that
 * list. Database errors elsewhere are returned to the caller as AppError.
 */
#include "commands/notifications.hpp"

#include <atomic>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::notifications";
constexpr std::int64_t kUnreadLimit = 200;

}  // namespace

std::atomic<bool>& notification_sweep_done() {
  static std::atomic<bool> done{false};
  return done;
}

// nlohmann finds this function by argument-dependent lookup, so it has to stay in the namespace of
// LocalNotification. The ordered JSON type writes the keys in the order assigned here.
void to_json(nlohmann::ordered_json& j, const LocalNotification& n) {
  j["id"] = n.id;
  j["matchmakerId"] = n.matchmaker_id;
  j["content"] = n.content;
  j["isRead"] = n.is_read;
  j["createdAt"] = n.created_at;
}

// The bound modifier is "-30 days", so a sweep at noon on 31 May removes read rows created before
// noon on 1 May, local time. Age counts from creation, not from reading: a row 40 days old that is
// marked read today can go in the next sweep.
AppResult<void> sweep_read_notifications(db::Connection& conn) {
  auto r = conn.execute(
      "DELETE FROM notifications WHERE is_read = 1 AND created_at < datetime('now', 'localtime', ?)",
      fmt::format("-{} days", kNotificationRetentionDays));
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

void sweep_read_notifications_once(db::Connection& conn) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one sweeps. It is set before the sweep runs, so a failed sweep is not tried again in this
  // process.
  if (notification_sweep_done().exchange(true)) return;
  if (auto r = sweep_read_notifications(conn); !r) {
    log::warn(kTarget, "[notifications] 已读行清扫失败（不影响本次读取）: {}", r.error().to_string());
  }
}

// Rows beyond the limit stay unread in the table and come into the list once newer ones are marked
// read. A failing step drops the rows gathered so far and returns the error.
AppResult<std::vector<LocalNotification>> unread_notifications(db::Connection& conn, std::int64_t matchmaker_id) {
  auto st = conn.prepare(
      "SELECT id, matchmaker_id, content, is_read, created_at FROM notifications "
      "WHERE matchmaker_id = ? AND is_read = 0 ORDER BY created_at DESC LIMIT ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(matchmaker_id, kUnreadLimit);
  std::vector<LocalNotification> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    // step() has three results: an error, false when the rows are used up, and true when a row is
    // ready to be read.
    if (!*row) break;
    out.push_back({st->get_int(0), st->get_int(1), st->get_text(2), st->get_int(3) != 0, st->get_text(4)});
  }
  return out;
}

AppResult<void> mark_notification_read(db::Connection& conn, std::int64_t notification_id) {
  auto r = conn.execute("UPDATE notifications SET is_read = 1 WHERE id = ?", notification_id);
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

void register_notifications_commands(Catalogue& catalogue) {
  catalogue.add("get_unread_notifications", CommandKind::Task, [](CommandCall& call) {
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) {
      sweep_read_notifications_once(c);
      return unread_notifications(c, matchmaker_id);
    }));
  });
  catalogue.add("mark_notification_read", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("notificationId");
    return reply_with(
        with_account_db(call.shared_pool(), [&](db::Connection& c) { return mark_notification_read(c, id); }));
  });
}

}  // namespace corvalen
