// Handing match work orders and their progress records to the other accounts that hold either
// client: the work-order sync switch, the readers of what is sent (the uid of a local work order,
// its snapshot with both clients' whitelisted profiles and custody generations), the upsert
// fan-out and the append of a progress record with its fan-out.
//
// "Sending" is queueing: every leg is one row of sync_deferred_events written by the pre-delivery
// enqueue, keyed by its delivery event id, and the deferred drain delivers it. Every entry point
// runs all of its statements on the connection it is given, so that callers inside a transaction
// pass that transaction's connection and the Lamport step and the rows commit or roll back with
// their own writes. The readers log nothing; the fan-outs log every problem and never fail their
// caller once the caller's change is made. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "sync/sync_event.hpp"
#include "sync/work_order_payload.hpp"

namespace corvalen::sync {

// The settings key of the work-order sync switch.
inline constexpr std::string_view kWorkOrderSyncSetting = "work_order_sync_enabled";

// The log labels of the legs of a work-order snapshot and of a progress record.
inline constexpr std::string_view kUpsertLegLabel = "工单快照";
inline constexpr std::string_view kProgressLegLabel = "进展";

// On only when the settings row holds exactly "1"; a missing row, another value or a failed read
// mean off. Read afresh on every call. Never fails, logs nothing.
bool is_work_order_sync_enabled(db::Connection& conn);

// The work order's uid; none for no row, a NULL or an empty uid; "读取工单 {} 的锚点失败: {}"
// when the read fails.
std::expected<std::optional<std::string>, std::string> read_work_order_uid(db::Connection& conn,
                                                                          std::int64_t work_order_id);

// The client's profile from its member row; without a row, a copy of `peer`'s profile when `peer`
// names exactly this client; otherwise all seven fields absent. "读取客户 {} 的画像失败: {}" when
// the read fails or a column does not read as its type.
std::expected<ProfileSnapshot, std::string> read_client_profile_snapshot(db::Connection& conn,
                                                                        std::string_view client_uid,
                                                                        const std::optional<ClientSnapshot>& peer);

// The whole current state of the work order with that uid (tombstoned or not), none when no row
// has it. Fails with "读取工单 {} 失败: {}", "工单 {} 缺客户锚点，无法构造同步载荷" (a NULL client
// uid) or a profile read's text. An unusable stored peer snapshot is ignored.
std::expected<std::optional<WorkOrderSnapshot>, std::string> read_work_order_snapshot(db::Connection& conn,
                                                                                     std::string_view work_order_uid);

// The snapshot read for a sender, with its failure ("[Sync] {label}：工单 {} 快照构造失败：{}") or
// its absence ("[Sync] {label}：工单 {} 读不出快照，跳过") logged as a warning and answered as none.
std::optional<WorkOrderSnapshot> build_work_order_snapshot(db::Connection& conn, std::string_view label,
                                                           std::string_view work_order_uid);

// The stored progress record of `progress_uid`; none when there is no such row, or (with the
// warning "[Sync] {label}：读进展 {} 失败：{}") when it cannot be read or a column is NULL or of
// another kind.
std::optional<ProgressSnapshot> read_progress_snapshot(db::Connection& tx, std::string_view label,
                                                       std::string_view progress_uid);

// What names the legs of one change: the base of their ids (the work order's or the progress
// record's uid), the Lamport value they carry, the account whose change it is, and the custody
// generation of a top-up.
struct LegStamp {
  std::string_view base;
  std::int64_t lamport_clock = 0;
  std::int64_t origin_id = 0;
  std::optional<std::int64_t> backfill_version{};
};

// Writes one leg per receiver, in the given order: the event `make_event` builds for the leg's id
// `delivery_event_id(base, lamport_clock, origin_id, receiver, backfill_version)` is queued for the
// receiver with that clock. A refused or unwritten leg is logged under `label` and left out; the
// result is the ids of the legs whose row exists.
std::vector<std::string> enqueue_work_order_legs(db::Connection& conn, std::string_view label, const LegStamp& stamp,
                                                 const std::vector<std::int64_t>& receivers,
                                                 const std::function<SyncEvent(std::string event_id)>& make_event);

// The upsert fan-out of one snapshot on behalf of `sender_id`: nothing while the switch is off,
// the receivers of its two clients, one Lamport value for all of them, one "work_order_upsert" leg
// per receiver ("{uid}:{clock}-s{sender}@{receiver}", or "{uid}:{clock}-s{sender}-bf{generation}@{receiver}"
// for a top-up after a custody change). The ids of the legs written; an empty list when there is nobody
// to send to (no clock consumed). Fails, having queued nothing, with the receiver resolution's or
// the Lamport step's text.
std::expected<std::vector<std::string>, std::string> fan_out_work_order_upsert(
    db::Connection& conn, const WorkOrderSnapshot& snapshot, std::int64_t sender_id,
    std::optional<std::int64_t> backfill_generation = std::nullopt);

// The progress records of the snapshot's work order, sent after it to the receivers of its two
// clients as they stand here: one "work_order_progress_appended" leg per record and receiver
// ("{progress_uid}:{clock}-s{sender}-bf{generation}@{receiver}", a clock of its own per record),
// so that a device that gains a client with a top-up gets the work order's history with it (and
// one whose copy a tombstone cleared gets its texts back). Nothing while the switch is off or with
// nobody to send to. The number of legs queued; a failure text when the records could not be read
// (`label` names the step in the log lines of unreadable records).
std::expected<std::size_t, std::string> fan_out_work_order_history(db::Connection& conn, std::string_view label,
                                                                    const WorkOrderSnapshot& snapshot,
                                                                    std::int64_t sender_id,
                                                                    std::int64_t backfill_generation);

// What the work-order commands call after writing a work order: its snapshot (label "扇出") and
// the fan-out, whose failure is logged as "[Sync] 工单 {} 的扇出失败：{}". The ids of the legs
// queued. Never fails.
std::vector<std::string> publish_work_order_upsert(db::Connection& conn, std::string_view work_order_uid,
                                                   std::int64_t sender_id);

// The same for a work order known by its local id; a failed uid read or a work order without a
// uid is logged and publishes nothing. Never fails.
std::vector<std::string> sync_work_order_by_id(db::Connection& conn, std::int64_t work_order_id,
                                               std::int64_t sender_id);

// The work orders this device holds whose receivers (as a change made here would reach them)
// include `receiver`, each sent to that receiver alone as it stands here: one "work_order_upsert"
// leg with a fresh clock and the stored version (based on nothing known), so that the receiver
// takes it only where it is newer, followed by one "work_order_progress_appended" leg per progress
// record (merged as a set by its uid). What a device sends to a colleague that restored a backup.
// Nothing while the switch is off. The number of legs queued; a failure text when the work orders
// could not be read (a work order that cannot be read is logged and left out).
std::expected<std::size_t, std::string> restate_work_orders_to(db::Connection& conn, std::int64_t sender_id,
                                                              std::int64_t receiver_id);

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
// number of the work order's uid, then queues one "work_order_progress_appended" leg per receiver
// ("{progress_uid}:{clock}-s{sender}@{receiver}") on behalf of `sender_id` (none: local only). Fails, writing
// nothing, with the uid reader's text, "工单 {} 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）",
// "计算进展序号失败: {}" or "写入进展记录失败: {}"; once the row is written it succeeds and sync
// problems are only logged.
std::expected<AppendedProgress, std::string> append_progress_and_sync(std::optional<std::int64_t> sender_id,
                                                                     db::Connection& conn,
                                                                     const NewProgressRecord& record,
                                                                     std::int64_t work_order_id);

}  // namespace corvalen::sync
