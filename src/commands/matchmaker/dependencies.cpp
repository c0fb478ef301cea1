/*
 * Counts what still ties a matchmaker to the database and turns the answer into a result or a
 * refusal. Each count goes through one helper that borrows its own pooled connection, so the
 * client count and the work-order count can run at the same time without sharing one. The refusal
 * check builds on the pair of counts, and the commands at the end put role checks and pool lookup
 * in front of the same helpers.
 */
#include "commands/matchmaker/dependencies.hpp"

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"
#include "models/matchmaker.hpp"
#include "runtime/join.hpp"

namespace corvalen {
namespace {

// An order can be reached through its initiator, its target or its owner, and UNION keeps one row
// per id across and within both halves. If both clients of order 12 belong to matchmaker 5, who
// also owns it, the join yields 12 twice and the second half once more, yet it counts as 1. A NULL
// client uid matches nothing in the join.
constexpr std::string_view kOpenWorkOrderCount =
    "SELECT COUNT(wo_id) FROM (\n"
    "                 SELECT wo.id AS wo_id\n"
    "                 FROM match_work_orders wo\n"
    "                 JOIN members mem ON (wo.initiator_client_uid = mem.client_uid OR wo.target_client_uid = "
    "mem.client_uid)\n"
    "                 WHERE mem.matchmaker_id = ?1\n"
    "                   AND wo.status NOT IN (?2, ?3)\n"
    "                 UNION\n"
    "                 SELECT wo.id AS wo_id\n"
    "                 FROM match_work_orders wo\n"
    "                 WHERE wo.owner_matchmaker_id = ?1\n"
    "                   AND wo.status NOT IN (?2, ?3)\n"
    "               )";

// One single-value count on its own pooled connection; the database's text on failure.
template <typename... Bound>
std::expected<std::int64_t, std::string> single_count(const db::PoolHandle& pool, std::string_view sql,
                                               const Bound&... bound) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto value = (*conn)->query_int(sql, bound...);
  if (!value) return std::unexpected(value.error());
  // COUNT returns a row even for an empty table, so the 0 only fills in for an absent value.
  return value->value_or(0);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MatchmakerDependencies& d) {
  j = nlohmann::ordered_json::object();
  j["memberCount"] = d.member_count;
  j["activeOrderCount"] = d.active_order_count;
}

AppResult<MatchmakerDependencies> count_matchmaker_dependencies(const db::PoolHandle& pool,
                                                                std::int64_t matchmaker_id) {
  // The two counts run side by side and both outcomes are gathered before either is reported, so
  // that the client count's failure is the one named whenever it failed.
  auto [clients, orders] = runtime::side_by_side(
      [&] { return single_count(pool, "SELECT COUNT(*) FROM members WHERE matchmaker_id = ?", matchmaker_id); },
      [&] {
        // The binding order matters: the id becomes ?1, used in both halves, and the two closing
        // states become ?2 and ?3.
        return single_count(pool, kOpenWorkOrderCount, matchmaker_id,
                            models::work_order_status_label(models::WorkOrderStatus::Succeeded),
                            models::work_order_status_label(models::WorkOrderStatus::Terminated));
      });
  if (!clients) return fail(AppError::database(fmt::format("查询红娘客户数量失败: {}", clients.error())));
  if (!orders) return fail(AppError::database(fmt::format("查询进行中工单失败: {}", orders.error())));
  return MatchmakerDependencies{*clients, *orders};
}

AppResult<void> require_no_dependencies(const db::PoolHandle& pool, std::int64_t matchmaker_id, std::string_view then) {
  auto held = count_matchmaker_dependencies(pool, matchmaker_id);
  if (!held) return fail(held.error());
  // Either count alone is enough to refuse. With 3 clients and 0 open orders the message names
  // both numbers and ends with `then`.
  if (held->member_count == 0 && held->active_order_count == 0) return {};
  return fail(AppError::unknown(
      fmt::format("该红娘名下还有 {} 位客户、{} 个进行中工单，{}", held->member_count, held->active_order_count, then)));
}

void register_matchmaker_dependency_commands(Catalogue& catalogue) {
  catalogue.add("check_matchmaker_dependencies", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("id");
    if (auto gate = require_admin("离职预检"); !gate) return reject(gate.error());
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(count_matchmaker_dependencies(*pool, id));
  });
  catalogue.add("get_matchmaker_count", CommandKind::Task, [](CommandCall& call) {
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // Rows with another role are left out even while active, and so is a row whose status is NULL,
    // because NOT IN is then not true.
    auto working = single_count(*pool, "SELECT COUNT(*) FROM matchmakers WHERE status NOT IN (?, ?) AND role = ?",
                         models::kStatusLeft, models::kStatusInactive, models::kRoleMatchmaker);
    if (!working) return reject(AppError::database(fmt::format("查询红娘数量失败: {}", working.error())));
    return CommandOutcome(ReplyJson(*working));
  });
}

}  // namespace corvalen
