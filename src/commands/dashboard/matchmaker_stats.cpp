/*
 * Builds the figures of two dashboard commands from the matchmakers, members and match_work_orders
 * tables. The team command runs three counts beside one grouped statement that gives a row per
 * matchmaker; the single command checks the permission, reads the profile, then runs five counts
 * beside the charts. Field tables tie struct members to SQL columns and JSON keys, so the same
 * specification reads a row and later writes it into the reply. A failed read fails the team
 * command, while in the single command a failed count only shows as 0.
 */
#include "commands/dashboard/matchmaker_stats.hpp"

#include <array>

#include "commands/dashboard/reads.hpp"
#include "domain/identity.hpp"
#include "models/enums.hpp"
#include "models/member.hpp"
#include "models/record_fields.hpp"

namespace corvalen {
namespace {

using dashboard::count_or_zero;
using dashboard::count_query;
using dashboard::side_by_side;
using models::field;
using models::work_order_status_label;
using models::WorkOrderStatus;

constexpr std::string_view kSingleStatsOperation = "查看红娘业绩";

// Each entry names the JSON key first and the SQL column second. The second name has to match a
// column or alias of kMatchmakerStatsSql, so a column renamed there is renamed here too, and the
// array size changes with the number of entries.
const std::array<models::Field<MatchmakerStat>, 10> kStatFields = {
    field<&MatchmakerStat::id>("id", "id"),
    field<&MatchmakerStat::name>("name", "name"),
    field<&MatchmakerStat::role>("role", "role"),
    field<&MatchmakerStat::status>("status", "status"),
    field<&MatchmakerStat::member_count>("memberCount", "member_count"),
    field<&MatchmakerStat::active_order_count>("activeOrderCount", "active_order_count"),
    field<&MatchmakerStat::monthly_energy_used>("monthlyEnergyUsed", "monthly_energy_used"),
    field<&MatchmakerStat::energy_quota>("energyQuota", "energy_quota"),
    field<&MatchmakerStat::avatar_url>("avatarUrl", "avatar_url"),
    field<&MatchmakerStat::parent_matchmaker_id>("parentMatchmakerId", "parent_matchmaker_id"),
};
// Stands after its field array because it is built from it, and objects of one source file are
// initialized in the order they are written.
const models::RecordSpec<MatchmakerStat> kStatSpec{"MatchmakerStat", kStatFields};

// Matches the aliases of the SELECT in load_profile. The placeholder profile made there is never
// read through this table, but it is written to JSON through it like a stored one.
const std::array<models::Field<MatchmakerStatsProfile>, 7> kProfileFields = {
    field<&MatchmakerStatsProfile::id>("id", "id"),
    field<&MatchmakerStatsProfile::name>("name", "name"),
    field<&MatchmakerStatsProfile::role>("role", "role"),
    field<&MatchmakerStatsProfile::phone>("phone", "phone"),
    field<&MatchmakerStatsProfile::energy_quota>("energyQuota", "energy_quota"),
    field<&MatchmakerStatsProfile::joined_at>("joinedAt", "joined_at"),
    field<&MatchmakerStatsProfile::avatar_url>("avatarUrl", "avatar_url"),
};
const models::RecordSpec<MatchmakerStatsProfile> kProfileSpec{"MatchmakerStatsProfile", kProfileFields};

// One row per matchmaker: its clients; the open work orders it owns; and the work orders of this
// local month that reach it, by ownership or with one of its clients as a party, each counted once
// and whatever their state, as on the matchmaker's own page: a closed match still used its energy. The counts are grouped once per table and joined to the matchmakers, rather than joining
// every client row with every work order its matchmaker owns, which grows with clients times
// orders and takes minutes on a large agency.
constexpr std::string_view kMatchmakerStatsSql =
    "SELECT mm.id, mm.name, mm.role, COALESCE(mm.status, '在职') AS status,"
    " COALESCE(clients.n, 0) AS member_count,"
    " COALESCE(owned.n, 0) AS active_order_count,"
    " COALESCE(reached.n, 0) AS monthly_energy_used,"
    " CASE WHEN typeof(mm.allocated_energy) = 'integer' THEN mm.allocated_energy ELSE -1 END AS energy_quota,"
    " mm.avatar_url, mm.parent_matchmaker_id"
    " FROM matchmakers mm"
    " LEFT JOIN (SELECT matchmaker_id AS mm_id, COUNT(*) AS n FROM members GROUP BY matchmaker_id) clients"
    " ON clients.mm_id = mm.id"
    " LEFT JOIN (SELECT owner_matchmaker_id AS mm_id, COUNT(*) AS n FROM match_work_orders"
    " WHERE status NOT IN (?1, ?2) GROUP BY owner_matchmaker_id) owned ON owned.mm_id = mm.id"
    " LEFT JOIN (SELECT mm_id, COUNT(*) AS n FROM ("
    " SELECT wo.owner_matchmaker_id AS mm_id, wo.id AS wo_id FROM match_work_orders wo"
    " WHERE strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime')"
    " UNION SELECT mem.matchmaker_id, wo.id FROM match_work_orders wo"
    " JOIN members mem ON mem.client_uid = wo.initiator_client_uid"
    " WHERE strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime')"
    " UNION SELECT mem.matchmaker_id, wo.id FROM match_work_orders wo"
    " JOIN members mem ON mem.client_uid = wo.target_client_uid"
    " WHERE strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime')"
    ") GROUP BY mm_id) reached ON reached.mm_id = mm.id"
    " ORDER BY member_count DESC";

// Runs the grouped statement and collects its rows in the order SQL gives them. Example for the
// monthly figure: order 40 is owned by matchmaker 3, its initiator is a client of 3 and its target
// a client of 7. The UNION keeps the pairs (3, 40) and (7, 40), so each of the two gets 1 for it,
// and the sum over all rows can exceed the number of orders.
AppResult<std::vector<MatchmakerStat>> load_matchmaker_stats(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(kMatchmakerStatsSql);
  if (!st) return fail(AppError::database(st.error()));
  // The labels fill ?1 and ?2, which only the count of open orders uses; the monthly count has no
  // status condition. An order whose status is NULL is not counted as open either, since NOT IN
  // gives NULL for it.
  st->bind_all(work_order_status_label(WorkOrderStatus::Succeeded), work_order_status_label(WorkOrderStatus::Terminated));
  // The layout is worked out once from the prepared statement and reused for every row of the
  // loop.
  const auto layout = models::row_layout(kStatSpec, *st);
  std::vector<MatchmakerStat> rows;
  for (;;) {
    auto row = st->step();
    // A step has three outcomes: an error, which drops the rows collected so far, a false value at
    // the end, or a row to read.
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    auto stat = models::read_row(kStatSpec, *st, layout);
    if (!stat) return fail(AppError::database(stat.error()));
    rows.push_back(std::move(*stat));
  }
  return rows;
}

// The card of `staff_id`: its row, or the placeholder of a matchmaker this database has no row of.
AppResult<MatchmakerStatsProfile> load_profile(const db::PoolHandle& pool, std::int64_t staff_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // The quota is taken only when SQLite stores it as an integer: 0 stays 0, while NULL, a text or
  // a real number becomes -1. The team statement applies the same rule, so both views show the
  // same quota.
  auto st = (*conn)->prepare(
      "SELECT id, name, role, phone,"
      " CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 END AS energy_quota,"
      " COALESCE(created_at, '未知') AS joined_at, avatar_url"
      " FROM matchmakers WHERE id = ?1");
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(staff_id);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  // A missing row is not an error: the placeholder carries the requested id, no phone or avatar
  // and the quota -1. The values follow the declaration order of MatchmakerStatsProfile; swapping
  // two string members there would still compile and mix them up here.
  if (!*row) {
    return MatchmakerStatsProfile{staff_id, "红娘", "红娘", std::nullopt, -1, "2025-01-01 00:00:00", std::nullopt};
  }
  auto profile = models::read_row(kProfileSpec, *st);
  if (!profile) return fail(AppError::database(profile.error()));
  return std::move(*profile);
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view matchmaker_stats_sql() { return kMatchmakerStatsSql; }

// The total counts every row of members, but a matchmaker's row counts only the clients assigned
// to it. Clients without a matchmaker, or with an id that has no matchmakers row, are in the total
// alone, so the rows may add up to less.
AppResult<DashboardStats> get_dashboard_stats(const SharedPool& shared) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const db::PoolHandle& p = *pool;
  // The new orders are those of the current local calendar day, not of the last 24 hours: an order
  // created at 23:50 no longer counts at 00:10.
  auto [total, today, in_service, matchmakers] = side_by_side(
      [&] { return count_query(p, "SELECT COUNT(*) FROM members"); },
      [&] {
        return count_query(p,
                           "SELECT COUNT(*) FROM match_work_orders WHERE date(created_at) = date('now', 'localtime')");
      },
      [&] { return count_query(p, "SELECT COUNT(*) FROM members WHERE status = ?", models::kMemberStatusInService); },
      [&] { return load_matchmaker_stats(p); });
  if (!matchmakers) return fail(matchmakers.error());
  if (!total) return fail(total.error());
  if (!today) return fail(today.error());
  if (!in_service) return fail(in_service.error());
  return DashboardStats{*total, *today, *in_service, std::move(*matchmakers)};
}

AppResult<SingleMatchmakerStats> get_single_matchmaker_dashboard_stats(const SharedPool& shared,
                                                                       std::int64_t staff_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  // Comes after the pool lookup, so without an open database the caller gets the pool's error
  // whichever id it asks for, and before the first query, so a refused caller causes no read.
  if (auto gate = require_admin_or_self(staff_id, kSingleStatsOperation); !gate) return fail(gate.error());
  const db::PoolHandle& p = *pool;
  // Read ahead of the rest because its failure ends the call, which spares the other six reads.
  // Its connection is given back when load_profile returns, before the counts borrow theirs.
  auto profile = load_profile(p, staff_id);
  if (!profile) return fail(profile.error());

  // The five counters are plain numbers, so there is no error to check after the join, and a 0
  // means either no rows or a failed count. For the follow-up figure, a client created 10 days ago
  // and never active counts, one created 3 days ago does not, and one created a year ago counts
  // once its last activity is more than 7 days old.
  auto [members, active_orders, today, monthly, followup, charts] = side_by_side(
      [&] { return count_or_zero(p, "SELECT COUNT(*) FROM members WHERE matchmaker_id = ?1", staff_id); },
      [&] {
        // The same condition as the open-order count in kMatchmakerStatsSql. A change to which
        // states count as closed has to be made in both, or the card and the team list disagree.
        return count_or_zero(p,
                             "SELECT COUNT(*) FROM match_work_orders"
                             " WHERE owner_matchmaker_id = ?1 AND status NOT IN (?2, ?3)",
                             staff_id, work_order_status_label(WorkOrderStatus::Succeeded), work_order_status_label(WorkOrderStatus::Terminated));
      },
      [&] {
        // Takes the owned orders created on the current local day, whatever their status.
        return count_or_zero(p,
                             "SELECT COUNT(*) FROM match_work_orders"
                             " WHERE owner_matchmaker_id = ?1 AND DATE(created_at) = DATE('now', 'localtime')",
                             staff_id);
      },
      [&] {
        // This month's work orders that the matchmaker owns or that have one of its clients on
        // either side, each once: three index lookups rather than every work order joined with
        // a condition on either side.
        return count_or_zero(p,
                             "SELECT COUNT(*) FROM ("
                             " SELECT id FROM match_work_orders WHERE owner_matchmaker_id = ?1"
                             " AND strftime('%Y-%m', created_at) = strftime('%Y-%m', 'now', 'localtime')"
                             " UNION SELECT wo.id FROM members mem"
                             " JOIN match_work_orders wo ON wo.initiator_client_uid = mem.client_uid"
                             " WHERE mem.matchmaker_id = ?1"
                             " AND strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime')"
                             " UNION SELECT wo.id FROM members mem"
                             " JOIN match_work_orders wo ON wo.target_client_uid = mem.client_uid"
                             " WHERE mem.matchmaker_id = ?1"
                             " AND strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime'))",
                             staff_id);
      },
      [&] {
        // The last activity is compared with UTC and the creation with local time, as the stored
        // texts of the two columns come from different writers.
        return count_or_zero(p,
                             "SELECT COUNT(*) FROM members WHERE matchmaker_id = ?1"
                             " AND (last_active_at IS NULL OR last_active_at < datetime('now', '-7 days'))"
                             " AND created_at < datetime('now', 'localtime', '-7 days')",
                             staff_id);
      },
      [&] { return build_performance_charts(p, staff_id); });
  return SingleMatchmakerStats{std::move(*profile), members, active_orders, today, monthly, followup,
                               std::move(charts)};
}

// Keeps the order of the rows, most clients first. Without matchmakers the list is an empty array,
// not null.
ReplyJson dashboard_stats_json(const DashboardStats& stats) {
  ReplyJson rows = ReplyJson::array();
  for (const auto& row : stats.matchmaker_stats) rows.push_back(models::write_record(kStatSpec, row));
  ReplyJson out = ReplyJson::object();
  out["totalMembers"] = stats.total_members;
  out["todayNewOrders"] = stats.today_new_orders;
  out["activeServiceCount"] = stats.active_service_count;
  out["matchmakerStats"] = std::move(rows);
  return out;
}

// The profile goes through its field table, but the counters are written by hand: a new member of
// SingleMatchmakerStats reaches the reply only when a line is added here.
ReplyJson single_matchmaker_stats_json(const SingleMatchmakerStats& stats) {
  ReplyJson out = ReplyJson::object();
  out["profile"] = models::write_record(kProfileSpec, stats.profile);
  out["memberCount"] = stats.member_count;
  out["activeOrderCount"] = stats.active_order_count;
  out["todayMatched"] = stats.today_matched;
  out["monthlyEnergyUsed"] = stats.monthly_energy_used;
  out["needsFollowupCount"] = stats.needs_followup_count;
  out["charts"] = performance_charts_json(stats.charts);
  return out;
}

void register_matchmaker_stats_commands(Catalogue& catalogue) {
  catalogue.add("get_dashboard_stats", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto stats = get_dashboard_stats(call.shared_pool());
    if (!stats) return reject(stats.error());
    return dashboard_stats_json(*stats);
  });
  // The handler needs no role check of its own, since the function it calls makes it.
  catalogue.add("get_single_matchmaker_dashboard_stats", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto staff_id = call.args.required<std::int64_t>("staffId");
    auto stats = get_single_matchmaker_dashboard_stats(call.shared_pool(), staff_id);
    if (!stats) return reject(stats.error());
    return single_matchmaker_stats_json(*stats);
  });
}

}  // namespace corvalen
