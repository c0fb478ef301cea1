// The access gates of match work orders: every work-order command passes one before it reads or
// changes a work order or looks up work orders between clients. They decide from the verified
// role, the logged-in account and the local database, only read, and fail with the AppError the
// command hands on unchanged (FORBIDDEN, UNKNOWN_ERROR, DATABASE_ERROR, or the identity's own).
// Administrators: role "admin" with ASCII case ignored; every other role is staff. A staff account
// holds a work order when it owns it or is the matchmaker of a local member with either client uid.
// Each call reads the identity anew and runs its statements on a connection of its own. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

inline constexpr std::string_view kTombstonedWorkOrderMessage =
    "这张工单已随客户转出本机，本机只保留统计所需的字段（锚点、状态、终止原因码）";

// Whether the work order has left this device (tombstoned_at set); false also for no such row.
// DATABASE_ERROR "查询工单状态失败: {}".
AppResult<bool> is_work_order_tombstoned(const db::PoolHandle& pool, std::int64_t work_order_id);

// The work order exists ("工单不存在") and the account holds it ("无权查看其他红娘的工单").
AppResult<void> check_work_order_ownership(const db::PoolHandle& pool, std::int64_t work_order_id);

// Reading: administrators at once, staff through check_work_order_ownership.
AppResult<void> check_work_order_view_access(const db::PoolHandle& pool, std::int64_t work_order_id);

// Changing: refused for a tombstoned work order (every role), then administrators pass; staff are
// refused an owner change ("只有管理员可以变更工单归属") and otherwise need the ownership test.
AppResult<void> check_work_order_access(const db::PoolHandle& pool, std::int64_t work_order_id, bool changes_owner);

// Looking up work orders between members: an empty list and administrators pass; staff need at
// least one of the members as their own client ("无权查询他人客户的配对记录").
AppResult<void> check_pair_access(const db::PoolHandle& pool, std::span<const std::int64_t> member_ids);

}  // namespace corvalen
