/*
 * Reads a matchmaker's latest activity log entries and turns each into a JSON object for a
 * timeline. The query function gets the pool, checks the permission, then steps through one
 * statement, reading each row into a struct and writing it out through the same field table. The
 * command handler only passes the id in and the result on.
 */
#include "commands/dashboard/recent_activities.hpp"

#include <array>
#include <optional>
#include <string>

#include "domain/identity.hpp"
#include "models/record_fields.hpp"

namespace corvalen {
namespace {

using models::field;

constexpr std::string_view kOperation = "查看红娘动态";

struct RecentActivity {
  std::int64_t id = 0;
  std::string action_type;
  std::string content;
  std::optional<std::int64_t> actor_id;
  std::string actor_name;
  std::string created_at;
  std::optional<std::string> metadata;  // never selected: null in every entry
};

// Ties each member to its JSON key and its SQL column. The metadata entry stays although the
// statement has no such column, so that the key still appears in the reply.
const std::array<models::Field<RecentActivity>, 7> kFields = {
    field<&RecentActivity::id>("id", "id"),
    field<&RecentActivity::action_type>("actionType", "action_type"),
    field<&RecentActivity::content>("content", "content"),
    field<&RecentActivity::actor_id>("actorId", "actor_id"),
    field<&RecentActivity::actor_name>("actorName", "actor_name"),
    field<&RecentActivity::created_at>("createdAt", "created_at"),
    field<&RecentActivity::metadata>("metadata", ""),
};
const models::RecordSpec<RecentActivity> kSpec{"TimelineEntry", kFields};

}  // namespace

AppResult<ReplyJson> get_matchmaker_recent_activities(const SharedPool& shared, std::int64_t staff_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  // Checked before a connection is borrowed, so a refused call takes none from the pool.
  if (auto gate = require_admin_or_self(staff_id, kOperation); !gate) return fail(gate.error());
  auto conn = (*pool)->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // The order depends on created_at alone: among entries with the same time, SQL leaves open which
  // comes first and which makes the limit of 20.
  auto st = (*conn)->prepare(
      "SELECT al.id, al.action_type, COALESCE(al.content, '') AS content, al.actor_id,"
      " COALESCE(m.name, '系统') AS actor_name, al.created_at"
      " FROM activity_logs al LEFT JOIN matchmakers m ON al.actor_id = m.id"
      " WHERE al.actor_id = ?1 ORDER BY al.created_at DESC LIMIT 20");
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(staff_id);
  const auto layout = models::row_layout(kSpec, *st);
  ReplyJson entries = ReplyJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    auto entry = models::read_row(kSpec, *st, layout);
    if (!entry) return fail(AppError::database(entry.error()));
    ReplyJson json = models::write_record(kSpec, *entry);
    // Added by hand because RecentActivity has no such member.
    json["attachments"] = ReplyJson::array();
    entries.push_back(std::move(json));
  }
  return entries;
}

void register_recent_activities_commands(Catalogue& catalogue) {
  catalogue.add("get_matchmaker_recent_activities", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto staff_id = call.args.required<std::int64_t>("staffId");
    return reply_with(get_matchmaker_recent_activities(call.shared_pool(), staff_id));
  });
}

}  // namespace corvalen
