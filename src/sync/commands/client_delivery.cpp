#include "sync/commands/client_delivery.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/list_bounds.hpp"
#include "db/sql_text.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "keys/field_crypto.hpp"
#include "sync/commands/backfill.hpp"
#include "sync/commands/restore_backfill.hpp"
#include "sync/custody.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::commands::client_delivery";

// The clients' queued events for one receiver become due now: back-off and quarantine cleared, a
// pause for a disabled account lifted; every other reason stays until the drain replaces it.
constexpr std::string_view kUnparkSql =
    "UPDATE sync_deferred_events\n"
    "            SET next_attempt_at = NULL, quarantined_at = NULL,\n"
    "                reason = CASE WHEN reason = ? THEN NULL ELSE reason END\n"
    "          WHERE sender_id = ? AND receiver_id = ?\n"
    "            AND event_id IN (\n"
    "                SELECT event_id FROM client_delivery_states\n"
    "                 WHERE sender_id = ? AND receiver_id = ?\n"
    "                   AND event_id IS NOT NULL AND client_uid IN ({})\n"
    "            )";

std::expected<void, std::string> unpark_client_events(db::Connection& conn, std::int64_t sender_id,
                                                      std::int64_t receiver_id,
                                                      const std::vector<std::string>& client_uids) {
  auto st = conn.prepare(fmt::format(kUnparkSql, db::sql_placeholders(client_uids.size(), ",")));
  if (!st) return std::unexpected(st.error());
  int index = 1;
  st->bind(index++, defer_reason_code(DeferReason::AccountDisabled));
  st->bind(index++, sender_id);
  st->bind(index++, receiver_id);
  st->bind(index++, sender_id);
  st->bind(index++, receiver_id);
  for (const auto& uid : client_uids) st->bind(index++, uid);
  auto done = st->run();
  if (!done) return std::unexpected(done.error());
  return {};
}

// The clients' quarantined events for one receiver that no receipt names (edits, status changes,
// timeline entries about them) become due as well: the payload says which client a row is about.
// A payload that cannot be opened here stays as it is.
std::expected<void, std::string> unpark_stopped_client_rows(db::Connection& conn, std::int64_t sender_id,
                                                            std::int64_t receiver_id,
                                                            const std::vector<std::string>& client_uids) {
  auto st = conn.prepare(
      "SELECT event_id, payload FROM sync_deferred_events\n"
      " WHERE sender_id = ? AND receiver_id = ? AND quarantined_at IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  st->bind_all(sender_id, receiver_id);
  const std::unordered_set<std::string> wanted(client_uids.begin(), client_uids.end());
  std::vector<std::string> due;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto plain = crypto::decrypt_queue_payload(st->get_text(1));
    if (!plain) continue;
    auto uid = payload_subject_client_uid(json_text::parse_or_discarded(*plain));
    if (uid && wanted.contains(*uid)) due.push_back(st->get_text(0));
  }
  for (const auto& event_id : due) {
    auto done = conn.execute(
        "UPDATE sync_deferred_events SET next_attempt_at = NULL, quarantined_at = NULL WHERE event_id = ?", event_id);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// The local row id of each given uid that this database holds.
std::expected<std::unordered_map<std::string, std::int64_t>, std::string> local_client_ids(
    db::Connection& conn, const std::vector<std::string>& client_uids) {
  auto st = conn.prepare("SELECT client_uid, id FROM members WHERE client_uid IN (" +
                         db::sql_placeholders(client_uids.size(), ",") + ")");
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < client_uids.size(); ++i) st->bind(static_cast<int>(i + 1), client_uids[i]);
  std::unordered_map<std::string, std::int64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.insert_or_assign(st->get_text(0), st->get_int(1));
  }
  return ids;
}

}  // namespace

AppResult<std::uint64_t> trigger_manual_sync(const SharedPool& shared, std::int64_t matchmaker_id,
                                             const PageEmitter& emit) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  // The round opens the account's envelopes and acknowledges them on the relay: only the account
  // whose login the cloud verified may be pulled for, whatever id the page sends.
  if (auto own = require_own_account(matchmaker_id, "手动同步"); !own) return fail(AppError::forbidden(own.error()));
  log::info(kTarget, "[Sync] Manual sync triggered for matchmaker {}", matchmaker_id);

  // What waits to leave goes first, its back-off included: the user asked for a sync now, and a
  // retry timer a minute away is no reason to keep a colleague waiting. Rows another drain holds
  // are taken over first: its upload may wait on a relay that accepted it and never answers.
  take_over_queue_leases(*pool, matchmaker_id, kManualSyncTakeOverWait);
  if (auto due = make_waiting_rows_due(*pool, matchmaker_id); due > 0)
    log::info(kTarget, "[Sync] 手动同步：{} 条待重试的上行提前到现在", due);
  resend_members_left_unqueued(*pool, matchmaker_id);
  run_restore_exchange(*pool, matchmaker_id);
  // The member rows go with the member drain, their one sender; the rest here, after them (a
  // transfer's notice waits on its client's receipt).
  const auto members = deliver_member_rows_now(*pool, matchmaker_id, kManualSyncDrainBudget);
  if (!members)
    log::warn(kTarget, "[Sync] 手动同步：客户事件排空 {}s 内未结束，其余留在队列里继续送", kManualSyncDrainBudget.count());
  if (auto drained = drain_outbound_queue(kManualSyncDrainBudget, *pool, matchmaker_id, rows_other_than_members())) {
    *drained += members.value_or(DrainSummary{});
    if (!(*drained == DrainSummary{}))
      log::info(kTarget, "[Sync] 手动同步：送达 {} 条、仍推迟 {} 条、失败 {} 条、撤销 {} 条、待定 {} 条", drained->delivered,
                drained->still_deferred, drained->failed, drained->revoked, drained->pending);
  } else {
    log::warn(kTarget, "[Sync] 手动同步：排空暂存队列失败: {}", drained.error());
  }

  auto round = run_pull_round(*pool, matchmaker_id);
  // A colleague's restore asked for in this pull is answered now, not at the next sync.
  if (round && restore_answers_owed(*pool)) {
    run_restore_exchange(*pool, matchmaker_id);
    // Its clients go with the member drain too, never beside it.
    if (!deliver_member_rows_now(*pool, matchmaker_id, kManualSyncDrainBudget))
      log::warn(kTarget, "[Sync] 手动同步：客户事件排空 {}s 内未结束，其余留在队列里继续送", kManualSyncDrainBudget.count());
    if (auto drained = drain_outbound_queue(kManualSyncDrainBudget, *pool, matchmaker_id, rows_other_than_members());
        !drained)
      log::warn(kTarget, "[Sync] 手动同步：排空暂存队列失败: {}", drained.error());
  }
  if (round && round->applied > 0 && emit) emit(kSyncEventsAppliedEvent, nlohmann::json{{"applied", round->applied}});
  record_audit_event_or_log(*pool, kManualSyncAudit, matchmaker_id, std::nullopt, nlohmann::ordered_json::object());
  if (!round) {
    // An unreachable cloud is no sync: the page must not read it as "nothing new".
    // The library's own words (in English) go to the log; the user reads this system's sentence.
    if (round.error().offline) {
      log::warn(kTarget, "[Sync] 手动同步：{}: {}", kCloudUnreachableText, round.error().message);
      return fail(AppError::http(std::string(kCloudUnreachableText)));
    }
    return fail(AppError::sync(std::move(round.error().message)));
  }
  return round->applied;
}

AppResult<std::vector<ClientDeliveryOutcome>> retry_client_delivery(const SharedPool& shared,
                                                                    const std::vector<std::string>& client_uids,
                                                                    std::int64_t receiver_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto own = current_matcher_db_id();
  if (!own) return fail(own.error());
  if (client_uids.empty()) return std::vector<ClientDeliveryOutcome>{};
  if (client_uids.size() > kRetryBatchLimit) {
    return fail(AppError::unknown(
        fmt::format("一次最多重试 {} 位客户（收到 {} 位）", kRetryBatchLimit, client_uids.size())));
  }

  const OwnershipEdges edges = ownership_edge_recheck(*pool, *own);
  if (!edges.known) {
    // An empty answer would read as "nothing to retry": the page must be told that nothing was tried.
    log::warn(kTarget, "[Sync] 手动重试：归属边复查不可用（sender={}），本轮不动作", *own);
    return fail(AppError::sync("暂时无法确认本机的上下级关系，本次没有重试任何投递，请稍后再试"));
  }
  if (!receiver_on_edges(edges, receiver_id)) {
    return fail(AppError::forbidden(fmt::format("对端 {} 不在本机的投递边上，不能重试对它的投递", receiver_id)));
  }

  {
    auto conn = (*pool)->acquire();
    if (!conn) return fail(AppError::database(fmt::format("解封待重试的投递失败: {}", conn.error())));
    if (auto done = unpark_client_events(**conn, *own, receiver_id, client_uids); !done)
      return fail(AppError::database(fmt::format("解封待重试的投递失败: {}", done.error())));
    if (auto done = unpark_stopped_client_rows(**conn, *own, receiver_id, client_uids); !done)
      return fail(AppError::database(fmt::format("解封待重试的投递失败: {}", done.error())));
  }

  const auto members = deliver_member_rows_now(*pool, *own, kRetryDrainBudget);
  if (!members)
    log::warn(kTarget, "[Sync] 手动重试：客户事件排空 {}s 内未结束，状态按收据原样读回", kRetryDrainBudget.count());
  if (auto drained = drain_outbound_queue(kRetryDrainBudget, *pool, *own, rows_other_than_members())) {
    *drained += members.value_or(DrainSummary{});
    log::info(kTarget, "[Sync] 手动重试：送达 {} 条、仍推迟 {} 条、失败 {} 条、撤销 {} 条、待定 {} 条", drained->delivered,
              drained->still_deferred, drained->failed, drained->revoked, drained->pending);
  } else {
    log::warn(kTarget, "[Sync] 手动重试：排空失败，状态按收据原样读回: {}", drained.error());
  }

  auto conn = (*pool)->acquire();
  if (!conn) return fail(AppError::database(fmt::format("读取本地客户行失败: {}", conn.error())));
  const auto receipts = read_delivery_receipts(**conn, receiver_id, client_uids);
  auto ids = local_client_ids(**conn, client_uids);
  if (!ids) return fail(AppError::database(fmt::format("读取本地客户行失败: {}", ids.error())));

  std::vector<ClientDeliveryOutcome> rows;
  rows.reserve(client_uids.size());
  for (const auto& uid : client_uids) {
    auto id = ids->find(uid);
    rows.push_back(delivery_outcome(id == ids->end() ? 0 : id->second, uid, receiver_id, receipts));
  }
  return rows;
}

}  // namespace corvalen::sync

namespace corvalen {

void register_client_delivery_commands(Catalogue& catalogue) {
  catalogue.add("trigger_manual_sync", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto account = call.args.required<std::int64_t>("matchmakerId");
    AppHandle* app = &call.app;
    return reply_with(sync::trigger_manual_sync(call.shared_pool(), account,
                                                [app](std::string_view event, const nlohmann::json& payload) {
                                                  app->emit(event, payload);
                                                }));
  });
  catalogue.add("retry_client_delivery", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto client_uids = call.args.required_list<std::string>("clientUids", list_bounds::kTransferClients);
    auto receiver = call.args.required<std::int64_t>("receiverId");
    auto rows = sync::retry_client_delivery(call.shared_pool(), client_uids, receiver);
    if (!rows) return reject(rows.error());
    return ReplyJson(sync::delivery_report_json(*rows));
  });
}

}  // namespace corvalen
