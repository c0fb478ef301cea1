/*
 * Answers who may read, change or look up work orders by combining the verified role with COUNT(*)
 * queries, where a count above zero settles the question. Two helpers run the statements: one
 * takes a callable that prepares and binds, the other wraps it for a fixed list of values. The
 * gates build on one another: the change gate tests the tombstone, then the role, then falls
 * through to the ownership check, and the view gate enters that chain at the role. The pair gate
 * stands apart and asks the members table directly.
 */
#include "commands/match_progress/access.hpp"

#include <fmt/format.h>

#include "db/sql_text.hpp"
#include "domain/identity.hpp"

namespace corvalen {
namespace {

// The callable prepares on the connection held in `conn`, which outlives the step below. Failing
// to acquire, prepare or step gives DATABASE_ERROR under the same prefix `what`; a statement that
// yields no row counts as 0.
AppResult<std::int64_t> count(const db::PoolHandle& pool, std::string_view what, auto&& prepare_and_bind) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(fmt::format("{}: {}", what, conn.error())));
  auto st = prepare_and_bind(**conn);
  if (!st) return fail(AppError::database(fmt::format("{}: {}", what, st.error())));
  auto row = st->step();
  if (!row) return fail(AppError::database(fmt::format("{}: {}", what, row.error())));
  return *row ? st->get_int(0) : 0;
}

// A COUNT(*) statement with its bound values; DATABASE_ERROR "{what}: {cause}" when it fails.
template <typename... Args>
AppResult<std::int64_t> count_of(const db::PoolHandle& pool, std::string_view what, std::string_view sql,
                                 const Args&... args) {
  return count(pool, what, [&](db::Connection& conn) -> db::DbValue<db::Statement> {
    auto st = conn.prepare(sql);
    if (st) st->bind_all(args...);
    return st;
  });
}

}  // namespace

AppResult<bool> is_work_order_tombstoned(const db::PoolHandle& pool, std::int64_t work_order_id) {
  auto n = count_of(pool, "查询工单状态失败",
                    "SELECT COUNT(*) FROM match_work_orders WHERE id = ? AND tombstoned_at IS NOT NULL", work_order_id);
  if (!n) return fail(n.error());
  return *n > 0;
}

AppResult<void> check_work_order_ownership(const db::PoolHandle& pool, std::int64_t work_order_id) {
  auto me = current_matcher_db_id();
  if (!me) return fail(me.error());
  auto exists = count_of(pool, "查询工单失败", "SELECT COUNT(*) FROM match_work_orders WHERE id = ?", work_order_id);
  if (!exists) return fail(exists.error());
  // Existence is asked on its own because the ownership query below gives 0 both for a missing
  // work order and for somebody else's.
  if (*exists == 0) return fail(AppError::unknown("工单不存在"));
  auto held = count_of(pool, "校验工单归属失败",
                       "SELECT COUNT(*) FROM match_work_orders o\n"
                       "         WHERE o.id = ?\n"
                       "           AND (o.owner_matchmaker_id = ?\n"
                       "                OR EXISTS (SELECT 1 FROM members m\n"
                       "                           WHERE m.client_uid IN (o.initiator_client_uid, o.target_client_uid)\n"
                       "                             AND m.matchmaker_id = ?))",
                       work_order_id, *me, *me);
  if (!held) return fail(held.error());
  if (*held == 0) return fail(AppError::forbidden("无权查看其他红娘的工单"));
  return {};
}

AppResult<void> check_work_order_view_access(const db::PoolHandle& pool, std::int64_t work_order_id) {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_admin_role(*role)) return {};
  return check_work_order_ownership(pool, work_order_id);
}

AppResult<void> check_work_order_access(const db::PoolHandle& pool, std::int64_t work_order_id, bool changes_owner) {
  auto tombstoned = is_work_order_tombstoned(pool, work_order_id);
  if (!tombstoned) return fail(tombstoned.error());
  if (*tombstoned) return fail(AppError::forbidden(std::string(kTombstonedWorkOrderMessage)));
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_admin_role(*role)) return {};
  // Stands before the ownership test, so that staff who hold the work order are refused an owner
  // change as well.
  if (changes_owner) return fail(AppError::forbidden("只有管理员可以变更工单归属"));
  return check_work_order_ownership(pool, work_order_id);
}

AppResult<void> check_pair_access(const db::PoolHandle& pool, std::span<const std::int64_t> member_ids) {
  // Returns before the identity is read; it also keeps an IN list without placeholders from being
  // built.
  if (member_ids.empty()) return {};
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_admin_role(*role)) return {};
  auto me = current_matcher_db_id();
  if (!me) return fail(me.error());
  const std::string sql = fmt::format("SELECT COUNT(*) FROM members WHERE id IN ({}) AND matchmaker_id = ?",
                                      db::sql_placeholders(member_ids.size(), ","));
  auto own = count(pool, "校验客户归属失败", [&](db::Connection& conn) -> db::DbValue<db::Statement> {
    auto st = conn.prepare(sql);
    if (!st) return st;
    // Parameters count from 1. For the members 7 and 9 the ids go to 1 and 2 and the matchmaker id
    // to 3, the `?` after the IN list.
    int i = 0;
    for (auto id : member_ids) st->bind(++i, id);
    st->bind(++i, *me);
    return st;
  });
  if (!own) return fail(own.error());
  if (*own == 0) return fail(AppError::forbidden("无权查询他人客户的配对记录"));
  return {};
}

}  // namespace corvalen
