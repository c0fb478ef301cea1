/*
 * Turns one received work-order event into queued copies for the other holders, working on the
 * connection it is given. A chain of early returns narrows the case: own identity, the sender's
 * parent edge, the receivers left once the sender is removed, and the payload form. Whole work
 * orders and progress records then go through the same leg builder, differing in which local
 * record is read and how the version is found. Each early exit is silent or logged, and the caller
 * gets no result to act on.
 */
#include "sync/sync_hooks/work_order_relay.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "domain/owner_chain.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/custody.hpp"
#include "sync/work_order_delivery.hpp"
#include "sync/work_order_versions.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

// The relay belongs to the outbound hooks of the sync layer; its records carry that module.
constexpr std::string_view kTarget = "corvalen::sync::sync_hooks::outbound";
constexpr std::string_view kSnapshotLabel = "中继";

}  // namespace

void relay_work_order_event(db::Connection& tx, const SyncEvent& event, std::string_view work_order_uid,
                            std::string_view initiator_client_uid, std::string_view target_client_uid) {
  auto me = current_matcher_db_id();
  if (!me) {
    log::debug(kTarget, "[Sync] 中继跳过（本机身份不可用）: {}", me.error().to_string());
    return;
  }

  // Only what a direct subordinate of this account sent is passed on.
  auto edge = fetch_parent_matchmaker_id(tx, event.sender_id);
  if (!edge) {
    log::warn(kTarget, "[Sync] 中继：读发送方 {} 的归属边失败: {}", event.sender_id, edge.error().message());
    return;
  }
  // With this account 7, a sender 12 whose parent is 7 passes; a parent of 3, or none, ends the
  // relay. The self-parent test also stops an event sent by 7 itself, even if its stored parent
  // were 7.
  if (edge->kind != ParentLookup::Kind::Parent || edge->parent_id <= 0 || edge->parent_id == event.sender_id ||
      edge->parent_id != *me) {
    return;
  }

  // Resolved on the applier's transaction, so ownership changes it has already written there
  // count.
  auto receivers = resolve_receivers(tx, *me, initiator_client_uid, target_client_uid);
  if (!receivers) {
    log::warn(kTarget, "[Sync] 中继：算收件人失败（工单 {}）: {}", work_order_uid, receivers.error());
    return;
  }
  // Without this the change would go back to the account it came from. Receivers {3, 12, 15} with
  // sender 12 become {3, 15}.
  std::erase(*receivers, event.sender_id);
  if (receivers->empty()) {
    log::debug(kTarget, "[Sync] 中继：工单 {} 没有第三位收件人（发送方 {}）", work_order_uid, event.sender_id);
    return;
  }

  const auto info = lookup_sync_event_type(event.event_type);
  const bool progress = info && info->payload_form == PayloadForm::ProgressRecord;
  if (!info || (!progress && info->payload_form != PayloadForm::WholeWorkOrder)) {
    log::warn(kTarget, "[Sync] 中继：事件 {} 的类型 {} 不在工单族里，跳过", event.event_id, event.event_type);
    return;
  }

  const std::int64_t own = *me;
  // The legs are named after the account whose change they carry, not after this relay step.
  const std::int64_t origin = change_origin(event);
  std::vector<std::string> legs;
  if (progress) {
    // The tests must precede the read: operator[] on a const JSON object requires the key to
    // exist, and get<std::string>() throws on another type.
    const auto uid = event.data.is_object() && event.data.contains("progress_uid") &&
                             event.data["progress_uid"].is_string()
                         ? event.data["progress_uid"].get<std::string>()
                         : std::string();
    if (uid.empty()) {
      log::warn(kTarget, "[Sync] 中继：进展事件 {} 缺 progress_uid，跳过", event.event_id);
      return;
    }
    if (is_work_order_sync_enabled(tx)) {
      auto record = read_progress_snapshot(tx, kSnapshotLabel, uid);
      if (!record) {
        log::warn(kTarget, "[Sync] 中继：进展 {} 在本机不存在，跳过", uid);
      } else {
        // The received clock and origin go into the leg names, not values of this device. Clock 41
        // from origin 12 for receiver 3 ends in ":41-s12@3", so relaying the same change again
        // yields the same name.
        const LegStamp stamp{record->progress_uid, event.lamport_clock, origin};
        const auto carried = carried_version(event.data);
        legs = enqueue_work_order_legs(tx, kProgressLegLabel, stamp, *receivers, [&](std::string event_id) {
          SyncEvent leg = new_work_order_progress_event(*record, std::move(event_id), own);
          // Set only when the received event carried a version; otherwise the leg goes out as the
          // builder made it.
          if (carried) leg.data[kRecordVersionKey] = carried_version_json(*carried);
          return leg;
        });
      }
    }
  } else if (is_work_order_sync_enabled(tx)) {
    // This device's own copy, tombstone and custody generations as they are here and now.
    if (auto snapshot = build_work_order_snapshot(tx, kSnapshotLabel, work_order_uid)) {
      const LegStamp stamp{snapshot->work_order_uid, event.lamport_clock, origin};
      // Needs the database, unlike the progress branch: the local copy being sent may not be the
      // change that arrived, so the received version cannot simply be copied.
      const auto carried = relayed_work_order_version(tx, event, work_order_uid);
      legs = enqueue_work_order_legs(tx, kUpsertLegLabel, stamp, *receivers, [&](std::string event_id) {
        SyncEvent leg = new_work_order_upsert_event(*snapshot, std::move(event_id), own);
        if (carried) leg.data[kRecordVersionKey] = carried_version_json(*carried);
        return leg;
      });
    }
  }
  // Also reached with no legs, when work-order sync is off or the local record was not available,
  // and then reports 0 receivers.
  log::info(kTarget, "[Sync] 中继：工单 {} 的第 {} 程已入队（{} 位收件人，原始发送方 {}）", work_order_uid,
            event.event_type, legs.size(), event.sender_id);
}

}  // namespace corvalen::sync
