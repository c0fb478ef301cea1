// What a matchmaker still holds before it may leave: its clients and its open work orders, the
// count behind the resignation check and the removal of a placeholder; and the count of working
// staff. Reads only; no state of its own, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct MatchmakerDependencies {
  std::int64_t member_count = 0;        // clients whose matchmaker_id is the matchmaker, any status
  std::int64_t active_order_count = 0;  // distinct open work orders of its clients or owned by it
};
// {"memberCount","activeOrderCount"} in this order.
void to_json(nlohmann::ordered_json& j, const MatchmakerDependencies& d);

// Both counts for `matchmaker_id` (a missing row gives 0 and 0). Both are always taken; DATABASE_ERROR
// "查询红娘客户数量失败: {}" when the client count fails (whatever the other did), else
// "查询进行中工单失败: {}" when the work-order count fails.
AppResult<MatchmakerDependencies> count_matchmaker_dependencies(const db::PoolHandle& pool,
                                                                std::int64_t matchmaker_id);

// Success when `matchmaker_id` holds no clients and no open work orders; else the plain refusal
// "该红娘名下还有 {} 位客户、{} 个进行中工单，" followed by `then` (what the caller cannot do yet),
// or the counting's failure.
AppResult<void> require_no_dependencies(const db::PoolHandle& pool, std::int64_t matchmaker_id, std::string_view then);

// Commands check_matchmaker_dependencies and get_matchmaker_count.
void register_matchmaker_dependency_commands(Catalogue& catalogue);

}  // namespace corvalen
