#include "commands/dashboard/charts.hpp"

#include <map>
#include <string_view>

#include "commands/dashboard/reads.hpp"
#include "db/sql_builder.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"

namespace corvalen {
namespace {

using dashboard::count_or_zero;
using dashboard::side_by_side;
using models::work_order_status_label;
using models::WorkOrderStatus;
using Scope = std::optional<std::int64_t>;

constexpr std::string_view kChartsOperation = "查看红娘业绩图表";

// The rows of a statement as (text, count) pairs; empty when it fails.
template <typename... A>
std::vector<std::pair<std::string, std::int64_t>> text_counts(const db::PoolHandle& pool, std::string_view sql,
                                                              const A&... args) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  auto conn = pool->acquire();
  if (!conn) return rows;
  auto st = (*conn)->prepare(sql);
  if (!st) return rows;
  st->bind_all(args...);
  for (;;) {
    auto row = st->step();
    if (!row) return {};
    if (!*row) break;
    rows.emplace_back(st->get_text(0), st->column_count() > 1 ? st->get_int(1) : 0);
  }
  return rows;
}

std::vector<EnergyPoint> load_energy_trend(const db::PoolHandle& pool, Scope staff) {
  auto days = text_counts(pool,
                          "WITH RECURSIVE d(day) AS ("
                          " SELECT date('now', 'localtime', '-14 days')"
                          " UNION ALL"
                          " SELECT date(day, '+1 day') FROM d WHERE day < date('now', 'localtime')"
                          ") SELECT day FROM d ORDER BY day");
  constexpr std::string_view kCounts =
      "SELECT date(created_at) AS day, COUNT(*) AS cnt FROM interaction_logs"
      " WHERE date(created_at) >= date('now', 'localtime', '-14 days') AND action_type LIKE 'AI%'";
  // The AI steps write their rows without a matchmaker: such a row is the use of the matchmaker whose
  // client it is about, so a matchmaker's days add up to the agency's.
  auto counts = staff ? text_counts(pool,
                                    std::string(kCounts) +
                                        " AND (matchmaker_id = ?1 OR (matchmaker_id IS NULL AND member_id IN"
                                        " (SELECT id FROM members WHERE matchmaker_id = ?1))) GROUP BY day",
                                    *staff)
                      : text_counts(pool, std::string(kCounts) + " GROUP BY day");
  std::map<std::string, std::int64_t, std::less<>> by_day(counts.begin(), counts.end());
  std::vector<EnergyPoint> trend;
  trend.reserve(days.size());
  for (auto& [day, unused] : days) {
    auto it = by_day.find(day);
    trend.push_back({std::move(day), it == by_day.end() ? 0 : it->second});
  }
  return trend;
}

std::vector<ChartItem> load_pie(const db::PoolHandle& pool, Scope staff, std::string_view column) {
  std::string sql = "SELECT COALESCE(" + std::string(column) + ", '未知'), COUNT(*) FROM members";
  std::vector<std::pair<std::string, std::int64_t>> rows =
      staff ? text_counts(pool, sql + " WHERE matchmaker_id = ? GROUP BY " + std::string(column), *staff)
            : text_counts(pool, sql + " GROUP BY " + std::string(column));
  std::vector<ChartItem> items;
  items.reserve(rows.size());
  for (auto& [name, value] : rows) items.push_back({std::move(name), value, {}});
  return items;
}

// Distinct members (of `staff` when scoped) that are the initiator or the target of a work order
// whose status is one of `statuses`. Scoped, the matchmaker's clients lead and their work orders
// are found through the uid indexes. Unscoped, the client ids of both sides are gathered once
// without duplicates from the (status, side) indexes alone, and each member whose unique client
// id is among them counts once, rather than every such work order joined with its members.
std::int64_t members_in_statuses(const db::PoolHandle& pool, Scope staff, const std::vector<std::string>& statuses) {
  auto push_statuses = [&](db::SqlBuilder& sql) {
    sql.push("wo.status IN (");
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (i) sql.push(", ");
      sql.push_bind(statuses[i]);
    }
    sql.push(")");
  };
  db::SqlBuilder sql(staff ? "SELECT COUNT(DISTINCT mid) FROM (" : "SELECT COUNT(*) FROM members WHERE client_uid IN (");
  for (std::string_view side : {"initiator_client_uid", "target_client_uid"}) {
    if (side == "target_client_uid") sql.push(" UNION ");
    if (staff) {
      sql.push("SELECT mem.id AS mid FROM match_work_orders wo JOIN members mem ON wo.")
          .push(side)
          .push(" = mem.client_uid WHERE mem.matchmaker_id = ")
          .push_bind(*staff)
          .push(" AND ");
    } else {
      sql.push("SELECT wo.").push(side).push(" FROM match_work_orders wo WHERE ");
    }
    push_statuses(sql);
  }
  sql.push(")");
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto st = sql.prepare(**conn);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->get_int(0);
}

std::vector<ChartItem> load_funnel(const db::PoolHandle& pool, Scope staff) {
  auto total = [&] {
    return staff ? count_or_zero(pool, "SELECT COUNT(*) FROM members WHERE matchmaker_id = ?", *staff)
                 : count_or_zero(pool, "SELECT COUNT(*) FROM members");
  };
  auto with_orders = [&] {
    if (!staff) {
      // The union is already free of duplicates; ordered, it merges the two uid indexes as they
      // are read instead of sorting both sides into a temporary tree. A missing uid is not counted.
      return count_or_zero(pool,
                           "SELECT COUNT(mid) FROM ("
                           " SELECT initiator_client_uid AS mid FROM match_work_orders"
                           " UNION SELECT target_client_uid AS mid FROM match_work_orders ORDER BY mid)");
    }
    return count_or_zero(pool,
                         "SELECT COUNT(DISTINCT mid) FROM ("
                         " SELECT mem.id AS mid FROM match_work_orders wo"
                         " JOIN members mem ON wo.initiator_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1"
                         " UNION"
                         " SELECT mem.id AS mid FROM match_work_orders wo"
                         " JOIN members mem ON wo.target_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1)",
                         *staff);
  };
  auto statuses = [&] {
    // Each work order once that has a client of `staff` on either side: the two sides looked up
    // from the matchmaker's clients through their indexes, rather than every work order joined
    // with a condition on either side, which no index serves.
    return staff ? text_counts(pool,
                               "SELECT status, COUNT(*) AS cnt FROM ("
                               " SELECT wo.id, wo.status FROM members mem"
                               " JOIN match_work_orders wo ON wo.initiator_client_uid = mem.client_uid"
                               " WHERE mem.matchmaker_id = ?1"
                               " UNION"
                               " SELECT wo.id, wo.status FROM members mem"
                               " JOIN match_work_orders wo ON wo.target_client_uid = mem.client_uid"
                               " WHERE mem.matchmaker_id = ?1)"
                               " GROUP BY status",
                               *staff)
                 : text_counts(pool, "SELECT status, COUNT(*) AS cnt FROM match_work_orders GROUP BY status");
  };
  auto matched = [&] {
    return members_in_statuses(pool, staff, {std::string(work_order_status_label(WorkOrderStatus::Succeeded))});
  };
  auto [client_total, clients_with_orders, status_rows, clients_matched] =
      side_by_side(total, with_orders, statuses, matched);

  const std::string first_stage = staff ? "名下客户" : "总客户";
  auto stages = [&](std::int64_t total, std::int64_t with_orders, std::int64_t in_progress, std::int64_t matched) {
    return std::vector<ChartItem>{{first_stage, total, "clients"},
                                  {"已建工单", with_orders, "with_work_orders"},
                                  {"跟进中", in_progress, "in_progress"},
                                  {"成功脱单", matched, "matched"}};
  };
  if (client_total == 0 && clients_with_orders == 0) return stages(0, 0, 0, 0);
  std::vector<std::string> open_statuses;
  for (auto& [status, unused] : status_rows) {
    if (status != work_order_status_label(WorkOrderStatus::Succeeded) && status != work_order_status_label(WorkOrderStatus::Terminated)) open_statuses.push_back(std::move(status));
  }
  const std::int64_t in_progress = open_statuses.empty() ? 0 : members_in_statuses(pool, staff, open_statuses);
  return stages(client_total, clients_with_orders, in_progress, clients_matched);
}

ReplyJson chart_items_json(const std::vector<ChartItem>& items) {
  ReplyJson out = ReplyJson::array();
  for (const auto& item : items) {
    ReplyJson entry{{"name", item.name}, {"value", item.value}};
    if (!item.id.empty()) entry["id"] = item.id;
    out.push_back(std::move(entry));
  }
  return out;
}

// Whose charts the caller may see: an administrator's any matchmaker's or, without `staff_id`,
// the whole database's; any other account only its own, also when it names nobody.
AppResult<Scope> unified_charts_scope(Scope staff_id) {
  if (staff_id) {
    if (auto gate = require_admin_or_self(*staff_id, kChartsOperation); !gate) return fail(gate.error());
    return staff_id;
  }
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  auto admin = require_admin_role(*role, kChartsOperation);
  if (admin) return Scope{};
  auto own = current_matcher_db_id();
  if (!own) return fail(admin.error());
  return Scope{*own};
}

}  // namespace

PerformanceCharts build_performance_charts(const db::PoolHandle& pool, std::optional<std::int64_t> staff) {
  auto [trend, funnel, genders, educations] =
      side_by_side([&] { return load_energy_trend(pool, staff); }, [&] { return load_funnel(pool, staff); },
                   [&] { return load_pie(pool, staff, "gender"); },
                   [&] { return load_pie(pool, staff, "highest_education"); });
  return {std::move(trend), std::move(funnel), std::move(genders), std::move(educations)};
}

ReplyJson performance_charts_json(const PerformanceCharts& charts) {
  ReplyJson trend = ReplyJson::array();
  for (const auto& p : charts.energy_trend) trend.push_back(ReplyJson{{"date", p.date}, {"energy", p.energy}});
  ReplyJson out = ReplyJson::object();
  out["energyTrend"] = std::move(trend);
  out["funnel"] = chart_items_json(charts.funnel);
  out["genderPie"] = chart_items_json(charts.gender_pie);
  out["educationPie"] = chart_items_json(charts.education_pie);
  return out;
}

void register_dashboard_chart_commands(Catalogue& catalogue) {
  catalogue.add("get_charts_data", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // The agency's charts as get_unified_charts_data gives them without a staffId: an
    // administrator sees the whole database, any other account only its own clients.
    auto scope = unified_charts_scope(std::nullopt);
    if (!scope) return reject(scope.error());
    return performance_charts_json(build_performance_charts(*pool, *scope));
  });
  catalogue.add("get_unified_charts_data", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto staff_id = call.args.optional<std::int64_t>("staffId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto scope = unified_charts_scope(staff_id);
    if (!scope) return reject(scope.error());
    return performance_charts_json(build_performance_charts(*pool, *scope));
  });
}

}  // namespace corvalen
