// Changing match work orders: the five-state transition rule, the status change
// (update_work_order_status) and the general edit of status, termination reason, owner and notes
// (update_work_order). Both pass the change gate, write the row in one transaction under
// optimistic concurrency (the update names the status read in the same transaction), hand the
// work order to the work-order fan-out before the commit and audit a status change after it.
// Failures are AppError values. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "models/record_fields.hpp"

namespace corvalen {

// Whether the state of `requested` is one of the allowed next states of the state of `current`
// (texts parsed with parse_work_order_status; an unknown text counts as "待双方确认"). A move to
// the same state is never allowed; "成功脱单" and "已终止" are final. Pure.
bool work_order_transition_allowed(std::string_view current, std::string_view requested);

// Moves work order `order_id` to `new_status`. "已终止" needs a reason (an empty one counts); a
// given reason is stored with its code for any target state, no reason clears both columns.
// Failures: the gate's and the identity's errors, DATABASE_ERROR "开启事务失败: {}", "工单不存在: {}",
// "更新工单状态失败: {}", "提交事务失败: {}", UNKNOWN_ERROR "状态流转非法：{} 无法变更为 {}",
// "终止工单必须填写终止原因", "工单状态已被其他操作变更，请刷新后重试".
AppResult<void> update_work_order_status(const db::PoolHandle& pool, std::int64_t order_id,
                                         const std::string& new_status,
                                         const std::optional<std::string>& termination_reason);

// The one argument of update_work_order.
struct UpdateWorkOrderParams {
  std::int64_t order_id = 0;
  std::optional<std::string> new_status;
  std::optional<std::string> termination_reason;
  std::optional<std::int64_t> owner_matchmaker_id;
  std::optional<std::string> notes;
  bool clear_matchmaker = false;  // wins over owner_matchmaker_id
  bool clear_notes = false;       // wins over notes
};
const models::RecordSpec<UpdateWorkOrderParams>& update_work_order_params_spec();

// Edits one work order: what `params` leaves out keeps its stored value; the reason code is derived
// afresh every time. Setting or clearing the owner needs an administrator. Failures as for
// update_work_order_status, with "更新工单失败: {}" for a failed update.
AppResult<void> update_work_order(const db::PoolHandle& pool, const UpdateWorkOrderParams& params);

// Test aid: a step run on the transaction's connection between the read of the stored row and
// the update, standing in for a concurrent writer. Empty by default.
void set_work_order_update_probe(std::function<void(db::Connection&, std::int64_t order_id)> probe);

void register_match_progress_update_commands(Catalogue& catalogue);

}  // namespace corvalen
