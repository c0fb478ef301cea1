#include "sync/event_subscriber/pull_round.hpp"

#include "sync/appliers/member_notify.hpp"
#include "sync/event_subscriber/last_apply_outcome.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

void add(PulledEventsSummary& to, const PulledEventsSummary& from) {
  to.applied += from.applied;
  to.skipped += from.skipped;
  to.failed += from.failed;
  to.awaiting_key += from.awaiting_key;
  to.rejected += from.rejected;
  to.member_settled += from.member_settled;
  to.member_unsettled += from.member_unsettled;
  to.held += from.held;
  if (!from.last_failure.empty()) to.last_failure = from.last_failure;
}

// The held envelopes due; a failure is logged and leaves them for later.
void retry_held(const db::PoolHandle& pool, std::int64_t receiver_id, PulledEventsSummary& summary) {
  auto retried = retry_held_envelopes(pool, receiver_id, "Sync");
  if (!retried) {
    log::warn(kTarget, "[Sync] 暂存事件重试失败: {}", retried.error());
    return;
  }
  add(summary, *retried);
}

}  // namespace

void mark_sync_completed(const db::PoolHandle& pool, std::int64_t receiver_id) {
  auto conn = pool->acquire();
  auto done = conn ? (*conn)->execute(
                         "INSERT INTO sync_metadata (matchmaker_id, last_sync_at, last_cloud_contact_at) "
                         "VALUES (?, datetime('now'), datetime('now')) "
                         "ON CONFLICT(matchmaker_id) DO UPDATE SET last_sync_at = excluded.last_sync_at, "
                         "last_cloud_contact_at = excluded.last_cloud_contact_at",
                         receiver_id)
                   : db::DbResult(std::unexpected(conn.error()));
  if (!done) log::warn(kTarget, "[Sync] 记录上次同步时间失败: {}", done.error());
}

std::expected<PulledEventsSummary, std::string> poll_and_apply_events(const db::PoolHandle& pool,
                                                                      std::int64_t receiver_id) {
  auto round = run_pull_round(pool, receiver_id);
  if (round) return *round;
  if (round.error().offline) return PulledEventsSummary{};
  return std::unexpected(std::move(round.error().message));
}

std::expected<PulledEventsSummary, PullError> run_pull_round(const db::PoolHandle& pool, std::int64_t receiver_id) {
  log::info(kTarget, "[Sync] Manual sync triggered for receiver {}", receiver_id);
  auto pending = fetch_pending_events(receiver_id);
  if (!pending) {
    if (pending.error().offline) {
      log::info(kTarget, "[Sync] Offline, skipping sync");
      return std::unexpected(std::move(pending.error()));
    }
    record_last_apply_outcome(pool, {}, pending.error().message);
    return std::unexpected(std::move(pending.error()));
  }

  // The held envelopes of earlier rounds go first: what held them (rows, keys, a verification)
  // may have cleared since.
  PulledEventsSummary summary;
  if (pending->events.empty() && pending->unreadable == 0) {
    log::debug(kTarget, "[Sync] No pending events for receiver {}", receiver_id);
    with_notification_scope([&] { retry_held(pool, receiver_id, summary); });
  } else {
    auto processed = with_notification_scope([&]() -> std::expected<PulledEventsSummary, std::string> {
      retry_held(pool, receiver_id, summary);
      return process_pulled_events(pool, receiver_id, pending->events, "Sync");
    });
    if (!processed) {
      record_last_apply_outcome(pool, {0, 0, pending->events.size() + pending->unreadable}, processed.error());
      return std::unexpected(PullError{false, processed.error()});
    }
    add(summary, *processed);
    summary.failed += pending->unreadable;
    if (pending->unreadable > 0 && summary.last_failure.empty())
      summary.last_failure = fmt::format("{} 条事件行无法解析", pending->unreadable);
  }
  mark_sync_completed(pool, receiver_id);
  // The round's failures are the outcome's error, so that the status names what went wrong.
  record_last_apply_outcome(pool, {summary.applied, summary.skipped, summary.failed},
                            summary.failed > 0 && !summary.last_failure.empty()
                                ? std::optional<std::string>(summary.last_failure)
                                : std::nullopt);
  if (!(summary == PulledEventsSummary{}))
    log::info(kTarget, "[Sync] Manual sync complete: {} applied, {} skipped, {} failed, {} rejected", summary.applied,
              summary.skipped, summary.failed, summary.rejected);
  return summary;
}

}  // namespace corvalen::sync
