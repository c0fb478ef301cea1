#include "sync/event_subscriber/pull_round.hpp"

#include "sync/appliers/member_notify.hpp"
#include "sync/event_subscriber/last_apply_outcome.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

}  // namespace

std::expected<PulledEventsSummary, std::string> poll_and_apply_events(const db::PoolHandle& pool,
                                                                      std::int64_t receiver_id) {
  log::info(kTarget, "[Sync] Manual sync triggered for receiver {}", receiver_id);
  auto pending = fetch_pending_events(receiver_id);
  if (!pending) {
    if (pending.error().offline) {
      log::info(kTarget, "[Sync] Offline, skipping sync: {}", pending.error().message);
      return PulledEventsSummary{};
    }
    record_last_apply_outcome(pool, {}, pending.error().message);
    return std::unexpected(pending.error().message);
  }
  if (pending->events.empty() && pending->unreadable == 0) {
    log::debug(kTarget, "[Sync] No pending events for receiver {}", receiver_id);
    record_last_apply_outcome(pool, {}, std::nullopt);
    return PulledEventsSummary{};
  }

  auto summary = with_notification_scope(
      [&] { return process_pulled_events(pool, receiver_id, pending->events, "Sync"); });
  if (!summary) {
    record_last_apply_outcome(pool, {0, 0, pending->events.size() + pending->unreadable}, summary.error());
    return std::unexpected(summary.error());
  }
  summary->failed += pending->unreadable;
  record_last_apply_outcome(pool, {summary->applied, summary->skipped, summary->failed}, std::nullopt);
  log::info(kTarget, "[Sync] Manual sync complete: {} applied, {} skipped, {} failed, {} rejected", summary->applied,
            summary->skipped, summary->failed, summary->rejected);
  return summary;
}

}  // namespace corvalen::sync
