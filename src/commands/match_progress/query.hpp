// Reading match work orders for the work-order pages: the page records (`WorkOrderListItem`,
// `WorkOrderDetailView`, `ProgressRecord`, `PairWorkOrderEntry`), the rows they are read from, the
// history-completeness expression and the fill-in of a client this device does not hold from the
// work order's peer-profile snapshot; the list, detail, uid and progress queries and the lookups of
// open work orders between clients, with their commands. Views join the clients by client uid and
// never show tombstoned work orders. Everything here only reads; failures are AppError values.
// Thread-safe: each call uses pooled connections of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "models/record_fields.hpp"

namespace corvalen {

// One row of the list query, read by column name. The first twenty fields are the page record
// `WorkOrderListItem`; the last three serve the peer-profile fill-in and are not sent.
// peer_profile_side / peer_profile_captured_at are set only by the fill-in.
struct WorkOrderListRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> initiator_id;
  std::optional<std::string> initiator_name;
  std::optional<std::string> initiator_gender;
  std::optional<std::int64_t> target_id;
  std::optional<std::string> target_name;
  std::optional<std::string> target_gender;
  std::optional<double> ai_match_score;
  std::string status;
  std::optional<std::string> termination_reason;
  std::optional<std::int64_t> owner_matchmaker_id;
  std::optional<std::int64_t> initiator_matchmaker_id;
  std::optional<std::int64_t> target_matchmaker_id;
  std::optional<std::string> notes;
  std::string updated_at;
  std::string created_at;
  std::optional<std::string> matchmaker_name;
  bool history_incomplete = false;
  std::optional<std::string> peer_profile_side;
  std::optional<std::string> peer_profile_captured_at;
  std::optional<std::string> initiator_client_uid;
  std::optional<std::string> target_client_uid;
  std::optional<std::string> peer_profile_snapshot;
};
using WorkOrderListItem = WorkOrderListRow;

// One work order for the detail page; the last three fields are read but not sent.
struct WorkOrderDetailView {
  std::int64_t id = 0;
  std::string batch_id;
  std::optional<std::int64_t> initiator_member_id;
  std::optional<std::string> initiator_name;
  std::optional<std::string> initiator_gender;
  std::optional<std::string> initiator_birth_date;
  std::optional<std::int64_t> initiator_annual_income;
  std::optional<std::string> initiator_avatar_url;
  std::optional<std::int64_t> target_member_id;
  std::optional<std::string> target_name;
  std::optional<std::string> target_gender;
  std::optional<std::string> target_birth_date;
  std::optional<std::int64_t> target_annual_income;
  std::optional<std::string> target_avatar_url;
  std::optional<double> ai_match_score;
  std::string status;
  std::optional<std::string> termination_reason;
  std::optional<std::int64_t> owner_matchmaker_id;
  std::optional<std::string> owner_matchmaker_name;
  std::optional<std::string> notes;
  std::string created_at;
  bool history_incomplete = false;
  std::optional<std::string> peer_profile_side;
  std::optional<std::string> peer_profile_captured_at;
  std::optional<std::string> initiator_client_uid;
  std::optional<std::string> target_client_uid;
  std::optional<std::string> peer_profile_snapshot;
};

struct ProgressRecord {
  std::int64_t id = 0;
  std::int64_t match_work_order_id = 0;
  std::string record_time;
  std::optional<std::string> raw_input_text;
  std::optional<std::string> extracted_progress;
  std::optional<std::string> ai_advice;
  std::optional<std::string> ai_script;
  std::int32_t score_delta = 0;  // the column holds any integer; a row beyond 32 bits fails its read
  bool is_ai_generated = false;
};

struct PairWorkOrderEntry {
  std::int64_t target_id = 0;
  std::optional<std::int64_t> work_order_id;
};

// The field tables (row columns and page keys) of the records.
const models::RecordSpec<WorkOrderListRow>& work_order_list_row_spec();
const models::RecordSpec<ProgressRecord>& progress_record_spec();

// The page forms, keys in declared order, absent values as null.
nlohmann::ordered_json work_order_list_item_json(const WorkOrderListItem& item);
nlohmann::ordered_json work_order_detail_json(const WorkOrderDetailView& view);
nlohmann::ordered_json progress_record_json(const ProgressRecord& record);
nlohmann::ordered_json pair_work_order_entry_json(const PairWorkOrderEntry& entry);

// The column `history_incomplete`: true when either client's generation stored with the work order
// is above this device's backfill mark for that client (no mark counts as 0).
inline constexpr std::string_view HISTORY_INCOMPLETE_SQL =
    "\n               (o.initiator_backfill_seen > COALESCE(\n"
    "                    (SELECT backfill_version FROM client_backfill_marks\n"
    "                      WHERE client_uid = o.initiator_client_uid), 0)\n"
    "                OR o.target_backfill_seen > COALESCE(\n"
    "                    (SELECT backfill_version FROM client_backfill_marks\n"
    "                      WHERE client_uid = o.target_client_uid), 0)) AS history_incomplete\n";

// The list statement; parameters: the scope four times (NULL for no scope), then the limit.
const std::string& work_order_list_sql();
inline constexpr std::int64_t kWorkOrderListLimit = 1000;

// Shows a client that this device does not hold from the row's peer-profile snapshot: when the
// snapshot names exactly one of the two client uids and that side has no member row here, its
// name and gender (in the detail also birth date, annual income and avatar) come from the
// snapshot, its member id becomes null and the side and capture time are recorded.
void apply_peer_profile(WorkOrderListRow& row);
void apply_peer_profile(WorkOrderDetailView& view);

// ---- queries ------------------------------------------------------------------------------------

// The newest 1000 live work orders, all for an administrator, for any other account those it owns
// or that join one of its clients; each with the peer-profile fill-in.
AppResult<std::vector<WorkOrderListItem>> get_work_orders(const db::PoolHandle& pool);

// One live work order, after the view gate. No row: UNKNOWN_ERROR with the tombstone message for a
// tombstoned one, else DATABASE_ERROR "找不到工单 id={}"; a failed read "查询工单 id={} 失败: {}".
AppResult<WorkOrderDetailView> get_match_work_order_detail(const db::PoolHandle& pool, std::int64_t work_order_id);

// The local id of the work order with this uid (tombstoned ones too), after the view gate on it;
// none, without a gate, when no work order has the uid.
AppResult<std::optional<std::int64_t>> get_work_order_id_by_uid(const db::PoolHandle& pool, const std::string& uid);

// The work order's progress records, newest record time first, after the view gate.
AppResult<std::vector<ProgressRecord>> get_match_progress_records(const db::PoolHandle& pool,
                                                                 std::int64_t work_order_id);

// The open (not "已终止", not tombstoned) work order between members a and b in either direction,
// both held here; none when there is none.
AppResult<std::optional<std::int64_t>> find_open_work_order_for_pair(const db::PoolHandle& pool, std::int64_t a,
                                                                    std::int64_t b);

// find_open_work_order_for_pair behind the pair gate on both members.
AppResult<std::optional<std::int64_t>> find_work_order_for_pair(const db::PoolHandle& pool, std::int64_t initiator_id,
                                                               std::int64_t target_id);

// One entry per target id, in the given order, with the open work order between the initiator and
// that target; behind the pair gate on the initiator alone. One statement for all targets.
AppResult<std::vector<PairWorkOrderEntry>> find_work_orders_for_pairs(const db::PoolHandle& pool,
                                                                     std::int64_t initiator_id,
                                                                     std::span<const std::int64_t> target_ids);

void register_match_progress_query_commands(Catalogue& catalogue);

}  // namespace corvalen
