/*
 * Compares what a queued event asserts about a client's holder with what the local database says
 * now, and deletes rows whose receiver has left the sender's edges. The custody and work-order
 * checks only read: they return a verdict and leave the row's fate to their caller, whereas the
 * voiding step deletes rows itself and records their receipts. A payload that names nothing to
 * judge passes, and a failed connection, generation, owner or work-order read comes back as
 * undetermined instead of stale. No state is kept between calls.
 */
#include "sync/sync_hooks/delivery_gates.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "keys/field_crypto.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/member_versions.hpp"
#include "sync/payload_budget.hpp"
#include "sync/record_versions.hpp"
#include "sync/sync_event.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks::delivery_gates";

// Holds copies of the columns, so that the rows outlive the statement and connection they were
// read through.
struct QueuedRow {
  std::string event_id;
  std::int64_t receiver_id = 0;
  std::string payload;
};

// Whether a member record of `claimed_owner` carries an edit made while that account held the
// client, by the custody changes kept here: such an edit left before the client did, and the
// receiver applies it for the holder it has now. The edits are the groups of "edit_versions", or
// the event itself for a record without them. False when the event does not read or the changes
// cannot be read.
bool carries_edit_made_in_custody(db::Connection& conn, const nlohmann::json& event, const std::string& client_uid,
                                  std::int64_t claimed_owner) {
  if (event.value("event_type", std::string()) != "member_created") return false;
  auto parsed = read_sync_event(event);
  if (!parsed) return false;
  std::vector<RecordVersion> versions;
  if (auto edits = read_edit_versions(parsed->data)) {
    for (const EditGroup& group : *edits) versions.push_back(group.version);
  } else if (parse_backfill_event_id(parsed->event_id)) {
    // A backfill delivery without edit groups (the record a transfer or a republish sends) is no
    // edit of the holder's: it stands on the custody it was queued under.
    return false;
  } else {
    versions.push_back(event_version(*parsed));
  }
  // One matching version is enough. With groups made first under holder 9 and then under holder 7,
  // and a claimed owner of 7, the loop passes over the first and returns true at the second. A
  // failed lookup ends the search at once, even if a later group would have matched.
  for (const RecordVersion& version : versions) {
    auto holder = custody_holder_at(conn, client_uid, version);
    if (!holder) {
      log::warn(kTarget, "[Sync] 复查客户 {} 的转交记录失败，按过期处理: {}", client_uid, holder.error());
      // False leaves the caller's mismatch standing, so an unreadable custody record ends as
      // stale, not as undetermined.
      return false;
    }
    if (*holder == claimed_owner) return true;
  }
  return false;
}

}  // namespace

PayloadCustodyVerdict check_payload_custody(const db::PoolHandle& pool, std::string_view plaintext,
                                            std::int64_t row_custody_gen) {
  return check_event_custody(pool, json_text::parse_or_discarded(plaintext), row_custody_gen);
}

PayloadCustodyVerdict check_event_custody(const db::PoolHandle& pool, const nlohmann::json& event,
                                          std::int64_t row_custody_gen) {
  if (event.is_discarded() || !event.is_object()) return CustodyPass{};
  if (auto type = event.find("event_type"); type != event.end() && *type == "member_deleted") return CustodyPass{};
  auto data = event.find("data");
  // The top level stands in only when "data" is absent; a "data" that is present but no object
  // passes at the next check.
  const nlohmann::json& subject = data == event.end() ? event : *data;
  if (!subject.is_object()) return CustodyPass{};
  auto uid = subject.find("client_uid");
  auto owner = subject.find("matchmaker_id");
  if (uid == subject.end() || !uid->is_string() || owner == subject.end()) return CustodyPass{};
  auto claimed_owner = payload_int64(*owner);
  if (!claimed_owner) return CustodyPass{};
  const std::string client_uid = uid->get<std::string>();

  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 复查载荷归属失败（client={}），本轮跳过这一条: {}", client_uid, conn.error());
    return CustodyUndetermined{};
  }
  auto generation = read_client_backfill_version(**conn, client_uid);
  if (!generation) {
    // An unreadable generation is no evidence of a change: the row waits for a later run.
    log::warn(kTarget, "[Sync] 复查载荷归属失败（client={}），本轮跳过这一条: {}", client_uid, generation.error());
    return CustodyUndetermined{};
  }
  // Asked only once the generation or the owner disagrees, so a row whose custody is unchanged
  // costs no parsing of edits and no custody lookups.
  auto made_in_custody = [&] {
    if (!carries_edit_made_in_custody(**conn, event, client_uid, *claimed_owner)) return false;
    log::info(kTarget, "[Sync] 客户 {} 已转出，但事件里的编辑早于转交（{} 当时持有），照常投递", client_uid, *claimed_owner);
    return true;
  };
  // The generation is compared before the owner, and a mismatch is settled without reading the
  // member row. A row queued at generation 3 while the store reads 4 is therefore stale even if
  // the claimed owner holds the client again, unless the edit was made in custody.
  if (*generation != row_custody_gen) {
    if (made_in_custody()) return CustodyPass{};
    log::error(kTarget, "[Security] 事件里的客户 {} 归属世代已变（入队时 {}，此刻 {}），不再投递 —— 在途的信用的是过期的授权",
               client_uid, row_custody_gen, *generation);
    // No local owner is given, because the member row has not been read at this point.
    return CustodyStale{client_uid, *claimed_owner, std::nullopt};
  }
  // Keeps a missing member row apart from a row whose matchmaker_id is NULL: the first is stale
  // outright, the second can still pass through the custody exception.
  struct Owner {
    bool member_exists = false;
    std::optional<std::int64_t> matchmaker_id;
  };
  auto owner_row = [&]() -> db::DbValue<Owner> {
    auto st = (*conn)->prepare("SELECT matchmaker_id FROM members WHERE client_uid = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(client_uid);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Owner{};
    return Owner{true, st->get_opt_int(0)};
  }();
  if (!owner_row) {
    log::warn(kTarget, "[Sync] 复查载荷归属失败（client={}），本轮跳过这一条: {}", client_uid, owner_row.error());
    return CustodyUndetermined{};
  }
  if (!owner_row->member_exists) return CustodyStale{client_uid, *claimed_owner, std::nullopt};
  // Both sides are optionals and the claimed owner is known to be set, so a NULL owner never
  // equals it.
  if (owner_row->matchmaker_id == claimed_owner || made_in_custody()) return CustodyPass{};
  return CustodyStale{client_uid, *claimed_owner, owner_row->matchmaker_id};
}

PayloadCustodyVerdict check_work_order_receiver(const db::PoolHandle& pool, const nlohmann::json& event,
                                                std::int64_t sender_id, std::int64_t receiver_id) {
  if (event.is_discarded() || !event.is_object()) return CustodyPass{};
  auto type = event.find("event_type");
  if (type == event.end() || !type->is_string()) return CustodyPass{};
  const auto info = lookup_sync_event_type(type->get_ref<const std::string&>());
  if (!info || (info->payload_form != PayloadForm::WholeWorkOrder && info->payload_form != PayloadForm::ProgressRecord))
    return CustodyPass{};
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return CustodyPass{};
  // An empty string counts as absent, so a blank client uid is never handed to the receiver
  // lookup.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = data->find(key);
    if (it == data->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> work_order_uid = text("work_order_uid");
  std::optional<std::string> initiator = text("initiator_client_uid");
  std::optional<std::string> target = text("target_client_uid");

  auto conn = pool->acquire();
  auto undetermined = [&](const std::string& error) -> PayloadCustodyVerdict {
    log::warn(kTarget, "[Sync] 复查工单事件的收件人失败（工单 {}），本轮跳过这一条: {}", work_order_uid.value_or("-"), error);
    return CustodyUndetermined{};
  };
  if (!conn) return undetermined(conn.error());
  // A progress record takes both clients from the local work order, replacing whatever the payload
  // named for them.
  if (info->payload_form == PayloadForm::ProgressRecord) {
    if (!work_order_uid) return CustodyPass{};
    auto st = (*conn)->prepare("SELECT initiator_client_uid, target_client_uid FROM match_work_orders WHERE work_order_uid = ?");
    if (!st) return undetermined(st.error());
    st->bind_all(*work_order_uid);
    auto row = st->step();
    if (!row) return undetermined(row.error());
    if (!*row) return CustodyPass{};
    initiator = st->get_opt_text(0);
    target = st->get_opt_text(1);
  }
  if (!initiator || !target) return CustodyPass{};
  auto receivers = resolve_receivers(**conn, sender_id, *initiator, *target);
  if (!receivers) return undetermined(receivers.error());
  // If the lookup yields accounts 6 and 9, a copy queued for 9 passes and one queued for 7 is
  // stale.
  if (std::ranges::find(*receivers, receiver_id) != receivers->end()) return CustodyPass{};
  log::warn(kTarget, "[Sync] 工单 {} 的两位客户都已不在 {} 名下（转交在这条事件送出前改了归属），不再投递给它",
            work_order_uid.value_or("-"), receiver_id);
  // The verdict's client_uid field carries the work order's uid here, or an empty string when the
  // payload has none.
  return CustodyStale{work_order_uid.value_or(""), receiver_id, std::nullopt};
}

std::uint32_t void_revoked_receiver_rows(const db::PoolHandle& pool, std::int64_t sender_id,
                                         const OwnershipEdges& edges) {
  // Rows are collected first and deleted after the block closes, which gives back the statement
  // and connection before the calls below, which are handed the pool, do their own work. It also
  // means that a read failing halfway returns before anything has been deleted.
  std::vector<QueuedRow> rows;
  {
    auto conn = pool->acquire();
    if (!conn) return 0;
    auto st = (*conn)->prepare("SELECT event_id, receiver_id, payload FROM sync_deferred_events WHERE sender_id = ?");
    if (!st) return 0;
    st->bind_all(sender_id);
    for (;;) {
      auto row = st->step();
      if (!row) return 0;
      if (!*row) break;
      // Only the rows voided need their payload (for the receipt); the rest are skipped unread.
      std::int64_t receiver_id = st->get_int(1);
      if (receiver_on_edges(edges, receiver_id)) continue;
      rows.push_back({st->get_text(0), receiver_id, st->get_text(2)});
    }
  }
  std::uint32_t voided = 0;
  for (const auto& row : rows) {
    delete_delivered_deferred_event(pool, row.event_id);
    // The row is already gone by now, so a payload that does not decrypt costs only its receipt;
    // the row still counts as voided.
    if (auto plaintext = crypto::decrypt_queue_payload(row.payload))
      record_delivery_receipt(pool, *plaintext, row.event_id, sender_id, row.receiver_id, DeliveryState::Failed,
                              DeferReason::NoRecipient);
    ++voided;
  }
  if (voided > 0) log::warn(kTarget, "[Sync] 收件人已被撤销，作废 {} 条在队事件（含被托管闸挡住的那些）", voided);
  return voided;
}

}  // namespace corvalen::sync
