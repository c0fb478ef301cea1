#include "sync/appliers/appliers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db_pool/write_transaction.hpp"
#include "domain/salt.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "sync/appliers/activity_log.hpp"
#include "sync/appliers/member.hpp"
#include "sync/appliers/member_lifecycle.hpp"
#include "sync/appliers/received_attachments.hpp"
#include "sync/appliers/restore_request.hpp"
#include "sync/appliers/shared.hpp"
#include "sync/appliers/work_order.hpp"
#include "sync/payload_budget.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::appliers";

// Runs the owner's field-key derivations before the transaction, so that the slow key stretch is
// memoised when the sensitive-field work inside it needs the key, and never runs while the write
// lock is held. The frame is itself blocking work on the polling thread, so it runs here; every
// failure is ignored.
void prewarm_owner_field_key(const nlohmann::json& data) {
  const auto owner = json_i64_field(data, "matchmaker_id");
  if (!owner) return;
  std::optional<crypto::CloudSalt> salt;
  if (auto current = current_cloud_salt()) {
    crypto::CloudSalt bytes{};
    std::copy(current->data(), current->data() + crypto::Key32::kSize, bytes.begin());
    salt = bytes;
  }
  (void)crypto::derive_all_field_keys(*owner, salt);
}

// The text key of the claim row: the work-order uid for the work-order family, else the client
// uid; NULL when absent, not a text or empty.
std::optional<std::string> claim_key(const SyncEvent& event) {
  const auto info = lookup_sync_event_type(event.event_type);
  const bool work_order = info && info->scope == EventScope::WorkOrder;
  auto key = json_str_field_with_empty(event.data, work_order ? "work_order_uid" : "client_uid");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::int64_t> claim_member_id(const nlohmann::json& data) {
  if (auto id = json_i64_field(data, "id")) return id;
  return json_i64_field(data, "member_id");
}

}  // namespace

ApplyOutcome dispatch_sync_event(db::Connection& tx, const SyncEvent& event) {
  const std::string& type = event.event_type;
  if (type == "member_created") return apply_member_upsert(tx, event);
  if (type == "member_updated") return apply_member_update(tx, event);
  if (type == "member_deleted") return apply_member_deleted(tx, event);
  if (type == "member_transferred") return apply_member_transferred(tx, event);
  if (type == "key_rotation") return apply_key_rotation(tx, event);
  if (type == "activity_log_created") return apply_activity_log(tx, event);
  if (type == kBackfillRequestedEvent) return apply_backfill_request(tx, event);
  if (type == "work_order_upsert" || type == "work_order_progress_appended") {
    return apply_work_order_family_event(tx, event);
  }
  return ApplyOutcome::failed(fmt::format("Unknown event type: {}", type));
}

ApplyOutcome apply_sync_event(const db::PoolHandle& pool, const SyncEvent& event) {
  prewarm_owner_field_key(event.data);

  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return ApplyOutcome::failed(fmt::format("Failed to begin transaction: {}", tx.error()));
  db::Connection& conn = tx->connection();

  auto claimed = conn.execute(
      "INSERT INTO applied_sync_events (event_id, sender_id, event_type, member_id, client_uid, lamport_clock) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(event_id) DO NOTHING",
      event.event_id, event.sender_id, event.event_type, claim_member_id(event.data), claim_key(event),
      event.lamport_clock);
  if (!claimed) {
    return ApplyOutcome::failed(fmt::format("Failed to record applied event: Failed to insert applied event: {}",
                                            claimed.error()));
  }
  if (conn.changes() == 0) {
    log::debug(kTarget, "[Sync] Event {} 的幂等认领已被并发调用抢走，跳过重复应用", event.event_id);
    return ApplyOutcome::applied();  // the transaction rolls back as it goes out of scope
  }

  ApplyOutcome outcome = dispatch_sync_event(conn, event);
  if (!outcome.is_applied()) return outcome;

  if (auto marked = advance_backfill_mark(conn, event); !marked) return ApplyOutcome::failed(marked.error());

  // Acts only on member_created, member_updated and activity_log_created; never fails the event.
  land_received_attachment_block(conn, event, crypto::get_crypto_data_dir());

  if (auto committed = tx->commit(); !committed) {
    return ApplyOutcome::failed(fmt::format("Failed to commit transaction: {}", committed.error()));
  }
  log::info(kTarget, "[Sync] Applied event {} ({})", event.event_id, event.event_type);
  // The relay step of a work-order event may have queued legs for the work order's other holders,
  // and a client's record edited by its previous holder may have been queued for its current one.
  if (const auto info = lookup_sync_event_type(event.event_type);
      info && (info->scope == EventScope::WorkOrder || event.event_type == "member_created"))
    kick_outbound_drain();
  return outcome;
}

}  // namespace corvalen::sync
