// Handing match work orders and their progress records to the other accounts that hold either
// client: the work-order sync switch, the cross-device uid of a work order, the upsert fan-out
// (by uid and by local id) and the append of a progress record with its fan-out.
// Every entry point takes the connection it is given, so that callers inside a transaction pass
// that transaction's connection and whatever is queued commits or rolls back with their writes.
//
// The receivers of an event and the queue rows are not built yet: the fan-outs queue nothing and
// return empty lists. The progress append already writes its record (uid, sequence number) as it
// always will. None of the fan-outs ever fails its caller. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace corvalen::sync {

// The settings key of the work-order sync switch.
inline constexpr std::string_view kWorkOrderSyncSetting = "work_order_sync_enabled";

// On only when the settings row holds exactly "1"; a missing row, another value or a failed read
// mean off. Never fails, logs nothing.
bool is_work_order_sync_enabled(db::Connection& conn);

// The work order's uid; none for no row, a NULL or an empty uid; "读取工单 {} 的锚点失败: {}"
// when the read fails.
std::expected<std::optional<std::string>, std::string> read_work_order_uid(db::Connection& conn,
                                                                          std::int64_t work_order_id);

// Publishes the current state of work order `work_order_uid` on behalf of `sender_id`; returns
// the ids of the events queued. Never fails.
std::vector<std::string> publish_work_order_upsert(db::Connection& conn, std::string_view work_order_uid,
                                                   std::int64_t sender_id);

// The same for a work order known by its local id; a failed uid read or a work order without a
// uid is logged and publishes nothing. Never fails.
std::vector<std::string> sync_work_order_by_id(db::Connection& conn, std::int64_t work_order_id,
                                               std::int64_t sender_id);

// The content of a new progress record, as its writer passes it.
struct NewProgressRecord {
  std::string record_time;  // local time "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> raw_input_text{};
  std::optional<std::string> extracted_progress{};
  std::optional<std::string> ai_advice{};
  std::optional<std::string> ai_script{};
  std::int64_t score_delta = 0;
  bool is_ai_generated = false;
};

struct AppendedProgress {
  std::int64_t id = 0;                  // the new match_progress_records row
  std::vector<std::string> event_ids;   // events queued for the record, in receiver order
};

// Writes the record of work order `work_order_id` with a fresh progress uid and the next sequence
// number of the work order's uid, then fans it out on behalf of `sender_id`. Fails, writing
// nothing, with the uid reader's text, "工单 {} 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）",
// "计算进展序号失败: {}" or "写入进展记录失败: {}"; once the row is written it succeeds.
std::expected<AppendedProgress, std::string> append_progress_and_sync(std::optional<std::int64_t> sender_id,
                                                                     db::Connection& conn,
                                                                     const NewProgressRecord& record,
                                                                     std::int64_t work_order_id);

}  // namespace corvalen::sync
