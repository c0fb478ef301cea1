#include "sync/commands/polling.hpp"

#include <algorithm>

#include "domain/identity.hpp"
#include "domain/owner_chain.hpp"
#include "runtime/task_owner.hpp"
#include "sync/activity_sync.hpp"
#include "sync/commands/backfill.hpp"
#include "sync/commands/restore_backfill.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "sync/sync_hooks/rotation.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::commands::polling";

// Steps of one tick after the pool was had: round, timeline kick, outbound queue (the member
// drain kicked, the other rows drained here), the clients a write could not queue, key age. True
// when the round stopped at its envelope limit with more waiting on the relay and took some off
// it: envelopes that only fail again (a newer peer's event type, say) wait for the tick instead
// of being fetched back to back.
bool run_tick(const db::PoolHandle& pool, const PollingLoopInputs& in) {
  // The round keeps the kind of its failure: an unreachable relay is a quiet tick, anything else
  // is a polling error.
  auto round = run_pull_round(pool, in.account_id);
  if (round && round->applied > 0) {
    log::info(kTarget, "[Sync] Polling: applied {} events", round->applied);
    if (in.emit) in.emit(kSyncEventsAppliedEvent, nlohmann::json{{"applied", round->applied}});
  } else if (!round && round.error().offline) {
    log::debug(kTarget, "[Sync] Network unavailable, skipping poll: {}", round.error().message);
  } else if (!round) {
    log::warn(kTarget, "[Sync] Polling error: {}", round.error().message);
  }

  // Entries whose publishing failed before, or that a previous run left, go with the next pass of
  // the one timeline drain.
  notify_activity_log_drain(pool);

  // A restore's requests to its colleagues, and this device's answers to a colleague's restore,
  // before the drain that delivers what they queue.
  run_restore_exchange(pool, in.account_id);

  // Member rows have one sender, the member drain: the tick kicks it and drains the rest.
  kick_member_delivery(pool, in.account_id);
  if (auto drained = drain_outbound_queue(kPollingDrainBudget, pool, in.account_id, rows_other_than_members());
      !drained)
    log::warn(kTarget, "[Sync] 暂存队列排空失败: {}", drained.error());

  // A write that could not read its route or write its queue row kept the client's pending mark.
  resend_members_left_unqueued(pool, in.account_id);

  std::optional<std::int64_t> peer = parent_matchmaker_for_uplink(pool, in.account_id);
  if (!peer) {
    auto children = child_matchmakers_for_downlink(pool, in.account_id);
    if (!children.empty()) peer = children.front();
  }
  if (peer) {
    if (auto checked = check_own_key_before_publish(pool, in.account_id, *peer); !checked)
      log::warn(kTarget, "[Sync] 主动密钥轮换检查失败: {}", checked.error());
  }
  return round && round->more_on_relay &&
         round->applied + round->skipped + round->rejected + round->held > 0;
}

}  // namespace

void sync_polling_loop(PollingLoopInputs inputs, StopReceiver stop, std::stop_token logout) {
  // While the loop runs, work-order changes and relay steps drain the queue at once (kicks).
  const PollingDrainRegistration kicks(inputs.shared_pool, inputs.account_id);
  auto next_tick = std::chrono::steady_clock::now();
  bool paused = false;
  // A round that stopped at its envelope limit is followed by the next at once, as a missed tick
  // is, outside the schedule.
  bool more_on_relay = false;
  for (;;) {
    // The account's logout ends the loop like its stop signal.
    if (stop.wait_until(more_on_relay ? std::chrono::steady_clock::now() : next_tick, logout)) {
      log::info(kTarget, "[Sync] Polling loop stopped for matchmaker {}", inputs.account_id);
      return;
    }
    // Counted from the start: after a long tick the missed ones follow at once until caught up.
    if (!more_on_relay) next_tick += inputs.period;
    more_on_relay = false;
    auto pool = get_pool(*inputs.shared_pool);
    if (!pool) {
      if (!paused) log::warn(kTarget, "[Sync] Polling paused: {}", pool.error().to_string());
      paused = true;
      continue;
    }
    if (paused) {
      paused = false;
      log::info(kTarget, "[Sync] Polling resumed: database is available again");
    }
    more_on_relay = run_tick(*pool, inputs);
    // After a restore the colleagues' answers are pulled as soon as they come, not a period later.
    if (!restore_answers_awaited(*pool, inputs.account_id).empty())
      next_tick = std::min(next_tick, std::chrono::steady_clock::now() + kRestoreAnswerPollInterval);
  }
}

std::expected<std::string, std::string> start_sync_polling(PollingState& state, PollingLoopInputs inputs) {
  auto pool = get_pool(*inputs.shared_pool);
  if (!pool) return std::unexpected(pool.error().to_string());
  // The loop pulls the account's envelopes and publishes as that account: only the account whose
  // login the cloud verified may be polled for.
  if (auto own = require_own_account(inputs.account_id, "启动同步轮询"); !own) return std::unexpected(own.error());
  log::info(kTarget, "[Sync] Starting polling loop for matchmaker {}", inputs.account_id);
  if (auto resumed = resume_account_disabled_rows(*pool, inputs.account_id); resumed > 0)
    log::info(kTarget, "[Sync] 登录即恢复：已把 {} 条因停用暂停的上行重新排队", resumed);
  if (auto waiting = release_rows_awaiting_sign_in(*pool, inputs.account_id); waiting > 0)
    log::info(kTarget, "[Sync] 登录即恢复：{} 条等待对方首次登录的上行不再隔离", waiting);
  // Rows a killed run of this program had leased are free for this loop's first drain at once.
  if (auto released = release_claims_of_ended_processes(*pool, inputs.account_id); released > 0)
    log::info(kTarget, "[Sync] 登录即接手：上次运行认领未完成的 {} 条上行重新排队", released);

  std::int64_t account = inputs.account_id;
  auto started = state.start_or_keep(account, [&](StopReceiver stop) {
    runtime::account_tasks().spawn("sync_polling_loop", [inputs = std::move(inputs),
                                                          stop = std::make_shared<StopReceiver>(std::move(stop))](
                                                             std::stop_token logout) mutable {
      sync_polling_loop(std::move(inputs), std::move(*stop), std::move(logout));
    });
  });
  return std::string(started == PollingState::StartResult::Started ? kPollingStarted : kPollingAlreadyRunning);
}

std::string stop_sync_polling(PollingState& state) {
  if (!request_polling_stop(state)) return std::string(kPollingNotRunning);
  log::info(kTarget, "[Sync] Polling stop signal sent");
  return std::string(kPollingStopped);
}

}  // namespace corvalen::sync
