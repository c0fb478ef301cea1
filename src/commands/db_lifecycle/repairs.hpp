// The maintenance steps run on a freshly opened account database before it is installed: the own
// matchmaker row, repairs of damaged matchmaker rows, parent edges, and membership expiry. None can
// fail the login: each logs its own failure.
#pragma once

#include <cstdint>
#include <optional>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// Makes sure the parent row exists (as an inactive administrator placeholder) and records the edge.
AppResult<void> write_parent_edge(const db::PoolHandle& pool, std::int64_t matchmaker_id, std::int64_t parent_id);

void ensure_matchmaker(const db::PoolHandle& pool, std::int64_t account_id, bool is_admin,
                       std::optional<std::int64_t> parent_id);
void repair_matchmakers(const db::PoolHandle& pool);
// Administrator devices: every staff row without a parent gets the administrator as parent.
void backfill_parent_edges(const db::PoolHandle& pool, std::int64_t account_id);
// "服务中" members whose membership ended before today become "已过期"; returns the count or the failure.
AppResult<std::int64_t> batch_check_expiry(const db::PoolHandle& pool);

}  // namespace corvalen
