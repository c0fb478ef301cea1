// The cold-boot pull of a staff account (`pull_all_staff_data`): a staff matchmaker whose account
// database holds no clients asks the relay for the account's whole event history, page by page,
// and hands the complete list to the inbound processing only once every page has arrived; a
// database that already has clients gets one ordinary pull-and-apply round instead. Only the
// verified staff account of the current login may pull, and only for itself. Blocking; the command
// runs as a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "sync/envelope.hpp"
#include "sync/event_subscriber/relay_history.hpp"
#include "sync/event_subscriber/processing.hpp"

namespace corvalen {

// The history reply and its limits live with the relay client; named here as the pull has them.
using sync::kColdBootMaxPages;
using sync::kColdBootPageSize;
using sync::read_sync_events_response;
using sync::SyncEventsResponse;

// The command's result; JSON keys fetchedEvents, appliedCustomerSnapshots,
// notAppliedCustomerSnapshots, completedBootstrap (true after a full pull, null after an ordinary
// round, never false).
struct ColdBootSummary {
  std::uint64_t fetched_events = 0;
  std::uint64_t applied_customer_snapshots = 0;
  std::uint64_t not_applied_customer_snapshots = 0;
  std::optional<bool> completed_bootstrap;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ColdBootSummary&) const = default;
};

// The summary of one processing run, or the failure "冷启动同步未完成：…" when any event failed.
// `full_pull` decides completedBootstrap (true) against an ordinary round (null); fetchedEvents is
// applied + skipped + rejected (the full pull replaces it with the number downloaded).
std::expected<ColdBootSummary, std::string> cold_boot_report(const sync::PulledEventsSummary& stats, bool full_pull);

// The command body for the page's `matchmakerId` and `role`. Fails with a message text: the role
// refusal, the display text of the pool's error, the history request's failures, the processing's
// failure text, or the report's.
std::expected<ColdBootSummary, std::string> pull_all_staff_data(const SharedPool& shared, std::int64_t matchmaker_id,
                                                                std::string_view role);

void register_sync_pull_commands(Catalogue& catalogue);

}  // namespace corvalen
