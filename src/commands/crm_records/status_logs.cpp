/*
 * Keeps the history of members' status changes and mirrors each change as a timeline entry. One
 * StatusChange feeds both the log row and the entry. The row insert and one form of the timeline
 * writer work on a connection the caller holds, so they join its transaction; the other form and
 * the add command start from the pool. A timeline failure is only logged and leaves the log row
 * standing. The member's own status is not updated here; that is left to the callers.
 */
#include "commands/crm_records/status_logs.hpp"

#include <fmt/format.h>

#include "commands/text_bounds.hpp"
#include "commands/timeline/timeline.hpp"
#include "domain/pool.hpp"
#include "utils/log.hpp"

namespace corvalen {

// Opens no transaction of its own, so inside a caller's transaction the row stands or falls with
// it. The change time is not listed and comes from the table's default; the history is sorted by
// it.
AppResult<void> insert_status_change_log(db::Connection& conn, std::int64_t member_id, const std::string& old_status,
                                         const std::string& new_status, const std::string& operator_name,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& change_uid) {
  auto r = conn.execute(
      "INSERT INTO status_change_logs (client_id, before_status, after_status, operator_name, notes, change_uid) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      member_id, old_status, new_status, operator_name, notes, change_uid);
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

// "服务中" to "已过期" with the note "会员到期自动变更" gives "服务中 → 已过期 (会员到期自动变更)"; without a note the
// brackets are left out as well.
std::string status_change_text(const std::string& old_status, const std::string& new_status,
                               const std::optional<std::string>& note) {
  return fmt::format("{} → {}{}", old_status, new_status, note ? fmt::format(" ({})", *note) : "");
}

ActivityEntry status_change_entry(std::int64_t member_id, const StatusChange& change) {
  ActivityEntry e;
  e.entity_type = "member";
  e.entity_id = member_id;
  // This type is among PARSE_EXCLUDED_ACTION_TYPES, so status entries are neither counted nor
  // listed as unread for the AI; another spelling here would let them in.
  e.action_type = "状态变更";
  e.content = status_change_text(change.old_status, change.new_status, change.note);
  return e;
}

// For changes that are already committed. SQLite admits one writer at a time, so a caller still
// inside a write transaction uses the form below, which takes its connection.
void log_status_change_activity(const db::PoolHandle& pool, std::int64_t member_id,
                                const std::vector<StatusChange>& changes) {
  for (const auto& c : changes) {
    if (auto r = add_activity_log_and_sync(pool, status_change_entry(member_id, c)); !r) {
      log::warn("corvalen::commands::crm_records", "[crm_records] 写入活动日志失败: {}", r.error().to_string());
    }
  }
}

// Tells whether at least one entry was written: with three changes of which the second fails, the
// loop goes on and the result is true. An empty list gives false. The caller uses this to decide
// whether to notify the drain after its commit.
bool log_status_change_activity(db::Connection& conn, std::int64_t member_id, const std::vector<StatusChange>& changes) {
  bool written = false;
  for (const auto& c : changes) {
    if (auto r = add_activity_log_within(conn, status_change_entry(member_id, c)); !r) {
      log::warn("corvalen::commands::crm_records", "[crm_records] 写入活动日志失败: {}", r.error().to_string());
    } else {
      written = true;
    }
  }
  return written;
}

nlohmann::ordered_json StatusChangeLog::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["fromStatus"] = before_status;
  out["toStatus"] = after_status;
  out["changedAt"] = change_time;
  out["changedBy"] = operator_name;
  out["note"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  return out;
}

AppResult<std::int64_t> add_status_change_log(const db::PoolHandle& pool, std::int64_t client_id,
                                              const StatusChange& change) {
  std::int64_t id = 0;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    if (auto r = insert_status_change_log(**conn, client_id, change.old_status, change.new_status,
                                          change.operator_name, change.note);
        !r) {
      return fail(r.error());
    }
    // Has to be read on the connection that made the insert, before the block ends and the handle
    // is gone.
    id = (*conn)->last_insert_rowid();
  }
  // The log row is already stored at this point, so a failure here is logged and the caller still
  // gets the row's id.
  if (auto r = add_activity_log_and_sync(pool, status_change_entry(client_id, change)); !r) {
    log::warn("corvalen::commands::crm_records", "[crm_records] 写入活动日志失败 (status_change): {}",
              r.error().to_string());
  }
  return id;
}

AppResult<std::vector<StatusChangeLog>> get_client_status_logs(const db::PoolHandle& pool, std::int64_t client_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(
      "SELECT id, before_status, after_status, operator_name, change_time, notes FROM status_change_logs "
      "WHERE client_id = ? ORDER BY change_time DESC, id DESC");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, client_id);
  std::vector<StatusChangeLog> logs;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    // The values follow the order of the struct, not of the SELECT: column 4 is change_time and
    // column 3 operator_name. Both are texts, so the compiler would not notice a swap.
    logs.push_back({st->get_int(0), st->get_text(1), st->get_text(2), st->get_text(4), st->get_text(3),
                    st->get_opt_text(5)});
  }
  return logs;
}

void register_status_log_commands(Catalogue& catalogue) {
  catalogue.add("add_status_change_log", CommandKind::Write, [](CommandCall& call) -> CommandOutcome {
    auto client_id = call.args.required<std::int64_t>("clientId");
    StatusChange change;
    change.old_status = call.args.required<std::string>("beforeStatus");
    change.new_status = call.args.required<std::string>("afterStatus");
    change.operator_name = call.args.required<std::string>("operatorName");
    change.note = call.args.optional<std::string>("notes");
    using namespace text_bounds;
    // The lengths are checked before the pool is fetched, so a refused call writes neither a log
    // row nor a timeline entry.
    if (auto refusal = first_too_long({{"变更前", change.old_status, kShortChars},
                                       {"变更后", change.new_status, kShortChars},
                                       {"操作人", change.operator_name, kShortChars},
                                       {"备注", change.note, kNoteChars}}))
      return reject(*refusal);
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(add_status_change_log(*pool, client_id, change));
  });
  catalogue.add("get_client_status_logs", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto client_id = call.args.required<std::int64_t>("clientId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto logs = get_client_status_logs(*pool, client_id);
    if (!logs) return reject(logs.error());
    // A member without changes answers [] rather than null.
    ReplyJson out = ReplyJson::array();
    for (const auto& l : *logs) out.push_back(l.to_json());
    return out;
  });
}

}  // namespace corvalen
