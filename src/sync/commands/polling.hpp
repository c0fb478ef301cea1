// The sync polling task of the logged-in account: every 30 seconds (the first tick at once, missed
// ticks caught up back to back, and a round that stopped at its 500 envelopes followed by another
// at once) it takes the open database's pool, runs one pull-and-apply round, tells the page how
// many events were applied, kicks the timeline drain (notify_activity_log_drain) and the member
// drain (kick_member_delivery), drains the rest of the deferred outbound queue (20 s budget) and
// checks the age of the own ephemeral key. While no database is open it pauses (one log line each
// way). Only its stop signal ends it. While it runs it is the target of the drain kicks of
// work-order changes (sync_hooks/drain_kick). The start and stop rules of the page's two commands
// live here too; the commands register them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"
#include "sync/polling_state.hpp"

namespace corvalen::sync {

inline constexpr std::chrono::seconds kPollingPeriod{30};
inline constexpr std::chrono::seconds kPollingDrainBudget{20};
inline constexpr std::string_view kSyncEventsAppliedEvent = "sync-events-applied";

// Sends an event with its payload to the page; failures are the emitter's own business.
using PageEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

struct PollingLoopInputs {
  std::shared_ptr<SharedPool> shared_pool;
  std::int64_t account_id = 0;
  PageEmitter emit;
  std::chrono::milliseconds period = kPollingPeriod;
};

// The loop body; returns when the stop signal completes or `logout` is asked to stop (the loop is
// one of the account's owned tasks), whichever comes first while it waits for a tick.
void sync_polling_loop(PollingLoopInputs inputs, StopReceiver stop, std::stop_token logout = {});

// The result texts of the two commands.
inline constexpr std::string_view kPollingStarted = "Sync polling started";
inline constexpr std::string_view kPollingAlreadyRunning = "Sync polling already running for this account";
inline constexpr std::string_view kPollingStopped = "Sync polling stopped";
inline constexpr std::string_view kPollingNotRunning = "Sync polling was not running";

// start_sync_polling for `inputs.account_id`: the pool must be open (else the display text of its
// error), the account must be the verified account of the current login, the account's paused
// deferred rows are made due again, and a loop is started as one of the account's owned tasks
// (runtime::account_tasks(): logout stops and joins it) unless one runs for this account already.
std::expected<std::string, std::string> start_sync_polling(PollingState& state, PollingLoopInputs inputs);

// stop_sync_polling: sends the stop of the tracked loop, if any. Never fails.
std::string stop_sync_polling(PollingState& state);

}  // namespace corvalen::sync
