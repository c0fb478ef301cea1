#include "sync/appliers/work_order.hpp"

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "models/enums.hpp"
#include "sync/appliers/shared.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/record_versions.hpp"
#include "sync/sync_hooks/work_order_relay.hpp"
#include "sync/work_order_payload.hpp"
#include "sync/work_order_versions.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "corvalen::sync::appliers::work_order";
// A code outside the closed set is kept as "other"; no text or the empty text is none.
std::optional<std::string> normalised_termination_reason(const json& data) {
  auto code = json_str_field_with_empty(data, "termination_reason_code");
  if (!code || code->empty()) return std::nullopt;
  return std::string(models::termination_reason_code_text(
      models::parse_termination_reason_code(*code).value_or(models::TerminationReasonCode::Other)));
}

std::optional<double> json_number_field(const json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(std::string(key));
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Checks the payload's bounds; a payload out of bounds is recorded and still applied.
bool quarantine_if_out_of_bounds(db::Connection& tx, const SyncEvent& event, const std::string& work_order_uid) {
  auto violations = check_work_order_payload_bounds(event.data);
  if (violations.empty()) return false;
  quarantine_out_of_bounds_payload(tx, event, work_order_uid, violations);
  return true;
}

// The peer snapshot of the one client this device does not hold, from that client's profile in
// the payload; none when both or neither are held or the payload has no such profile.
std::optional<std::string> peer_snapshot_for(const json& data, bool initiator_local, bool target_local,
                                             const std::string& initiator_uid, const std::string& target_uid) {
  if (initiator_local == target_local) return std::nullopt;
  const char* key = initiator_local ? "target_profile" : "initiator_profile";
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return client_snapshot_from_profile(*it, initiator_local ? target_uid : initiator_uid, timefmt::local_db_time());
}

// The status and tombstone of the local row; none without one.
struct LocalRow {
  std::string status;
  bool tombstoned = false;
};

std::expected<std::optional<LocalRow>, std::string> read_local_row(db::Connection& tx, const std::string& uid) {
  auto st = tx.prepare("SELECT status, tombstoned_at IS NOT NULL FROM match_work_orders WHERE work_order_uid = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, uid);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LocalRow>();
  return std::optional<LocalRow>(LocalRow{st->get_opt_text(0).value_or(""), st->get_int(1) != 0});
}

// One row of the conflict log; a row that cannot be written is logged and the decision stands.
// The two sides' values are the work order's status here and in the snapshot.
void record_conflict(db::Connection& tx, const SyncEvent& event, const std::string& uid, const RecordVersion& local,
                     const RecordVersion& incoming, bool local_wins) {
  log::info(kTarget, "[Sync] Conflict resolved: {} wins for event {}", local_wins ? "local" : "incoming", event.event_id);
  auto row = read_local_row(tx, uid);
  std::optional<std::string> local_status;
  if (row && *row) local_status = conflict_value_text("status", (*row)->status);
  const auto incoming_status = conflict_value_text("status", event.data.value("status", nlohmann::json()));
  const RecordConflict conflict{RecordKind::WorkOrder, uid,         std::string(kWholeRecord), std::nullopt,
                                event.event_id,        local,       incoming,                  local_wins,
                                local_status,          incoming_status};
  if (auto written = log_record_conflict(tx, conflict); !written) {
    log::error(kTarget, "[Sync] 冲突账未记上（事件 {}，本条冲突的后果：{}）：{}", event.event_id,
               local_wins ? kLocalWinsConsequence : kIncomingWinsConsequence, written.error());
  }
}

// What the version test decided for one snapshot.
struct VersionVerdict {
  bool land = false;
  std::optional<RecordVersion> keep{};  // the work order's version once the snapshot is landed
  bool replace = false;                 // the stored version is replaced, not only raised
};

void log_older(const std::string& uid, const SyncEvent& event) {
  log::info(kTarget, "[Sync] 工单 {} 本机已有更新的版本（lamport={} 的这封跳过，不覆盖）", uid, event.lamport_clock);
}

// A snapshot that carries its change's version: the greater of it and the version held here stands,
// and where the two are changes neither side had seen (or a final state would be left), the side that
// lost is written to the conflict log. A row without a version here, or a tombstoned one (its content
// is gone), takes the snapshot and its version.
std::expected<VersionVerdict, ApplyOutcome> keyed_version_test(db::Connection& tx, const SyncEvent& event,
                                                               const std::string& uid, const CarriedVersion& carried,
                                                               const std::string& status,
                                                               const std::optional<LocalRow>& row) {
  auto stored = load_record_version(tx, RecordKind::WorkOrder, uid);
  if (!stored) return std::unexpected(ApplyOutcome::failed(fmt::format("查询工单 {} 的已应用版本失败: {}", uid, stored.error())));
  const RecordVersion& incoming = carried.version;
  if (!row || row->tombstoned || !*stored) return VersionVerdict{true, incoming, row && row->tombstoned};
  const RecordVersion& local = **stored;
  if (incoming == local) return VersionVerdict{true};  // the same change again
  const bool leaves_final = models::is_closed_work_order_status(row->status) && status != row->status;
  const bool other_author = incoming.origin != local.origin;
  if (incoming < local) {
    if (other_author || leaves_final) {
      record_conflict(tx, event, uid, local, incoming, true);
    } else {
      log_older(uid, event);
    }
    return VersionVerdict{false};
  }
  const bool unseen = !carried.based_on || *carried.based_on < local;
  if ((other_author && unseen) || leaves_final) record_conflict(tx, event, uid, local, incoming, false);
  return VersionVerdict{true, incoming};
}

// A snapshot without a version key, ordered as before by the clocks of the snapshots applied here;
// a final state it would replace by another, or keep against it, is still a conflict row.
std::expected<VersionVerdict, ApplyOutcome> legacy_version_test(db::Connection& tx, const SyncEvent& event,
                                                                const std::string& uid, const std::string& status,
                                                                const std::optional<LocalRow>& row) {
  auto newest = tx.query_int(
      "SELECT MAX(lamport_clock) FROM applied_sync_events\n"
      "WHERE client_uid = ? AND event_type = ? AND event_id != ?",
      uid, "work_order_upsert", event.event_id);
  if (!newest) return std::unexpected(ApplyOutcome::failed(fmt::format("查询工单 {} 的已应用版本失败: {}", uid, newest.error())));
  const bool older = *newest && **newest > event.lamport_clock;
  const bool leaves_final = row && !row->tombstoned && models::is_closed_work_order_status(row->status) && status != row->status;
  const RecordVersion incoming = event_version(event);
  if (leaves_final) {
    auto stored = load_record_version(tx, RecordKind::WorkOrder, uid);
    RecordVersion local{newest->value_or(0), "", 0};
    if (stored && *stored) local = **stored;
    record_conflict(tx, event, uid, local, incoming, older);
  }
  if (older) {
    log_older(uid, event);
    return VersionVerdict{false};
  }
  return VersionVerdict{true, incoming};
}

// Keeps the landed snapshot's version as the work order's.
std::expected<void, ApplyOutcome> keep_version(db::Connection& tx, const std::string& uid, const VersionVerdict& verdict) {
  if (!verdict.keep) return {};
  if (verdict.replace) {
    if (auto forgotten = forget_record_versions(tx, RecordKind::WorkOrder, uid); !forgotten)
      return std::unexpected(ApplyOutcome::failed(fmt::format("记下工单 {} 的版本失败: {}", uid, forgotten.error())));
  }
  if (auto stored = store_record_version(tx, RecordKind::WorkOrder, uid, kWholeRecord, *verdict.keep); !stored)
    return std::unexpected(ApplyOutcome::failed(fmt::format("记下工单 {} 的版本失败: {}", uid, stored.error())));
  return {};
}

}  // namespace

ApplyOutcome apply_work_order_upsert(db::Connection& tx, const SyncEvent& event) {
  const json& data = event.data;
  const std::string& type = event.event_type;
  auto uid = payload_work_order_uid(data);
  if (!uid) {
    return ApplyOutcome::rejected(
        fmt::format("{} 载荷缺 work_order_uid：本地自增 id 只在发送方设备上成立，无法定位本机工单", type));
  }
  auto initiator = require_uid_field(data, "initiator_client_uid", type);
  if (!initiator) return initiator.error();
  auto target = require_uid_field(data, "target_client_uid", type);
  if (!target) return target.error();
  auto status = json_str_field_with_empty(data, "status");
  if (!status || status->empty()) return ApplyOutcome::rejected(fmt::format("{} 载荷缺 status（工单 {}）", type, *uid));

  const bool quarantined = quarantine_if_out_of_bounds(tx, event, *uid);

  // A tombstone is this device's own fact: a snapshot carrying one is never copied.
  if (data.contains("tombstoned_at") && data["tombstoned_at"].is_string()) {
    log::info(kTarget, "[Sync] 工单 {} 的快照带墓碑位，不在本机落内容：墓碑是本地事实（设计正本 §1③）", *uid);
    return ApplyOutcome::applied(quarantined);
  }

  auto row = read_local_row(tx, *uid);
  if (!row) return ApplyOutcome::failed(fmt::format("查询工单 {} 失败: {}", *uid, row.error()));
  const auto carried = carried_version(data);
  auto verdict = carried ? keyed_version_test(tx, event, *uid, *carried, *status, *row)
                         : legacy_version_test(tx, event, *uid, *status, *row);
  if (!verdict) return verdict.error();
  if (!verdict->land) return ApplyOutcome::applied(quarantined);

  auto initiator_row = lookup_member_owner(tx, *initiator);
  if (!initiator_row) return initiator_row.error();
  auto target_row = lookup_member_owner(tx, *target);
  if (!target_row) return target_row.error();
  const auto& i_row = *initiator_row;
  const auto& t_row = *target_row;

  std::optional<std::int64_t> owner;
  if (i_row && i_row->owner) {
    owner = i_row->owner;
  } else if (t_row && t_row->owner) {
    owner = t_row->owner;
  }
  std::optional<std::int64_t> co_owner;
  if (i_row && t_row && i_row->owner && t_row->owner && *i_row->owner != *t_row->owner) co_owner = t_row->owner;

  auto peer = peer_snapshot_for(data, i_row.has_value(), t_row.has_value(), *initiator, *target);

  auto landed = tx.execute(
      "INSERT INTO match_work_orders\n"
      "  (work_order_uid, initiator_client_uid, target_client_uid, status, termination_reason_code,\n"
      "   ai_match_score, notes, work_order_type, batch_id, owner_matchmaker_id, co_matchmaker_id,\n"
      "   created_at, updated_at, peer_profile_snapshot, initiator_backfill_seen, target_backfill_seen)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(work_order_uid) DO UPDATE SET\n"
      "  tombstoned_at = excluded.tombstoned_at,\n"
      "  status = excluded.status,\n"
      "  termination_reason_code = excluded.termination_reason_code,\n"
      // The free-text reason stays on the device where it was typed, and only while the order
      // stays terminated for that same reason: any other state that lands (a success that won
      // over this device's termination) holds none.
      "  termination_reason = CASE WHEN excluded.status = ? AND\n"
      "      excluded.termination_reason_code IS match_work_orders.termination_reason_code\n"
      "    THEN match_work_orders.termination_reason ELSE NULL END,\n"
      "  ai_match_score = excluded.ai_match_score,\n"
      "  notes = excluded.notes,\n"
      "  work_order_type = excluded.work_order_type,\n"
      "  batch_id = excluded.batch_id,\n"
      "  owner_matchmaker_id = excluded.owner_matchmaker_id,\n"
      "  co_matchmaker_id = excluded.co_matchmaker_id,\n"
      // The time is the landing snapshot's, or a later follow-up's held here (a follow-up that
      // reached this device first is not wound back; its own device holds that time). A change of
      // this device's own that the snapshot replaced takes its time with it, so that every device
      // ends on the same time whichever of two concurrent moves it met first.
      "  updated_at = MAX(excluded.updated_at, COALESCE((SELECT MAX(r.record_time) FROM match_progress_records r\n"
      "                                                 WHERE r.match_work_order_id = match_work_orders.id), '')),\n"
      "  initiator_backfill_seen = excluded.initiator_backfill_seen,\n"
      "  target_backfill_seen = excluded.target_backfill_seen,\n"
      "  peer_profile_snapshot = COALESCE(excluded.peer_profile_snapshot, match_work_orders.peer_profile_snapshot)",
      *uid, *initiator, *target, *status, normalised_termination_reason(data), json_number_field(data, "ai_match_score"),
      json_str_field_with_empty(data, "notes"), json_str_or(data, "work_order_type", "non_collaboration"),
      json_str_or(data, "batch_id", ""), owner, co_owner, json_str_or(data, "created_at", ""),
      json_str_or(data, "updated_at", ""), peer, json_i64_field(data, "initiator_backfill_version").value_or(0),
      json_i64_field(data, "target_backfill_version").value_or(0),
      models::work_order_status_label(models::WorkOrderStatus::Terminated));
  if (!landed) return ApplyOutcome::failed(fmt::format("应用工单快照 {} 失败: {}", *uid, landed.error()));
  if (auto kept = keep_version(tx, *uid, *verdict); !kept) return kept.error();
  return ApplyOutcome::applied(quarantined);
}

ApplyOutcome apply_progress_record(db::Connection& tx, const SyncEvent& event) {
  const json& data = event.data;
  const std::string& type = event.event_type;
  auto progress_uid = require_uid_field(data, "progress_uid", type);
  if (!progress_uid) return progress_uid.error();
  auto uid = payload_work_order_uid(data);
  if (!uid) return ApplyOutcome::rejected(fmt::format("{} 载荷缺 work_order_uid", type));
  auto seq = json_i64_field(data, "seq");
  if (!seq) {
    return ApplyOutcome::rejected(fmt::format(
        "{} 载荷缺 seq（进展 {}）：没有序号就判不出缺口，而缺口正是这条事件族存在的理由", type, *progress_uid));
  }

  const bool quarantined = quarantine_if_out_of_bounds(tx, event, *uid);

  auto work_order_id = tx.query_int("SELECT id FROM match_work_orders WHERE work_order_uid = ?", *uid);
  if (!work_order_id) return ApplyOutcome::failed(fmt::format("查询工单 {} 失败: {}", *uid, work_order_id.error()));
  if (!*work_order_id) {
    // The work order's own snapshot has not landed yet; a later poll brings this one again.
    return ApplyOutcome::failed(fmt::format("工单 {} 尚未在本机落地，进展 {} 留待下一轮", *uid, *progress_uid));
  }

  // Without this account's id no stored record is refilled (a NULL owner matches no client).
  const auto me = current_matcher_db_id();
  auto inserted = tx.execute(
      "INSERT INTO match_progress_records\n"
      "  (match_work_order_id, record_time, raw_input_text, extracted_progress, ai_advice, ai_script,\n"
      "   score_delta, is_ai_generated, progress_uid, work_order_uid, seq)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      // A record is written once and never changes, so one already stored is kept as it is, but
      // for one whose texts a tombstone cleared when this device lost both clients: once one of
      // them is this account's again, the copy that comes with it fills them (whether or not the
      // work order's own copy, which lifts the tombstone, has landed before it).
      "ON CONFLICT(progress_uid) DO UPDATE SET\n"
      "  raw_input_text = excluded.raw_input_text, extracted_progress = excluded.extracted_progress,\n"
      "  ai_advice = excluded.ai_advice, ai_script = excluded.ai_script\n"
      "WHERE match_progress_records.raw_input_text IS NULL AND match_progress_records.extracted_progress IS NULL\n"
      "  AND match_progress_records.ai_advice IS NULL AND match_progress_records.ai_script IS NULL\n"
      "  AND COALESCE(excluded.raw_input_text, excluded.extracted_progress, excluded.ai_advice, excluded.ai_script) IS NOT NULL\n"
      "  AND EXISTS (SELECT 1 FROM match_work_orders o JOIN members m\n"
      "                ON m.client_uid IN (o.initiator_client_uid, o.target_client_uid)\n"
      "              WHERE o.id = match_progress_records.match_work_order_id AND m.matchmaker_id = ?)",
      **work_order_id, json_str_or(data, "record_time", ""), json_str_field_with_empty(data, "raw_input_text"),
      json_str_field_with_empty(data, "extracted_progress"), json_str_field_with_empty(data, "ai_advice"), json_str_field_with_empty(data, "ai_script"),
      json_i64_field(data, "score_delta").value_or(0), json_bool_field(data, "is_ai_generated").value_or(false),
      *progress_uid, *uid, *seq, me ? std::optional<std::int64_t>(*me) : std::nullopt);
  if (!inserted) return ApplyOutcome::failed(fmt::format("应用进展记录 {} 失败: {}", *progress_uid, inserted.error()));
  // A new record moves the work order's time as it did on the device that wrote it.
  if (tx.changes() > 0) {
    auto moved = tx.execute("UPDATE match_work_orders SET updated_at = MAX(updated_at, ?) WHERE id = ?",
                            json_str_or(data, "record_time", ""), **work_order_id);
    if (!moved) return ApplyOutcome::failed(fmt::format("更新工单 {} 的时间失败: {}", *uid, moved.error()));
  }
  return ApplyOutcome::applied(quarantined);
}

void relay_applied_work_order_event(db::Connection& tx, const SyncEvent& event, bool quarantined) {
  if (quarantined) {
    log::warn(kTarget, "[Security] 事件 {} 载荷越界，本机不得再分发它（设计正本 §4）—— 中继跳过", event.event_id);
    return;
  }
  auto uid = payload_work_order_uid(event.data);
  if (!uid) return;
  auto anchors = resolve_work_order_anchors(tx, event);
  if (!anchors) {
    log::debug(kTarget, "[Sync] 事件 {} 的客户锚点取不到，不中继", event.event_id);
    return;
  }
  relay_work_order_event(tx, event, *uid, anchors->initiator_client_uid, anchors->target_client_uid);
}

ApplyOutcome apply_work_order_family_event(db::Connection& tx, const SyncEvent& event) {
  ApplyOutcome outcome = event.event_type == "work_order_upsert" ? apply_work_order_upsert(tx, event)
                                                                  : apply_progress_record(tx, event);
  if (outcome.is_applied()) relay_applied_work_order_event(tx, event, outcome.quarantined);
  return outcome;
}

}  // namespace corvalen::sync
