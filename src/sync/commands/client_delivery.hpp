// The page's two sync actions of the sync screen: one sync at once for the logged-in account
// (`trigger_manual_sync`: what waits in the outbound queue is sent, then one pull-and-apply round;
// the page hears "sync-events-applied" when data changed, and every request is audited), and the retry of stuck client deliveries to one partner account
// (`retry_client_delivery`: the clients' queued events made due, one drain, the receipts read back).
// Both run in the calling task and take no lock of their own; a manual round or drain may overlap
// the polling task's, which the event-id de-duplication and the queue's claim lease keep apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"
#include "sync/client_transfer.hpp"
#include "sync/commands/polling.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kManualSyncAudit = "sync.manual_trigger";
inline constexpr std::size_t kRetryBatchLimit = 500;
inline constexpr std::chrono::seconds kRetryDrainBudget{10};

inline constexpr std::chrono::seconds kManualSyncDrainBudget{10};
// How long a manual sync waits for the drains it stops to give their rows back.
inline constexpr std::chrono::milliseconds kManualSyncTakeOverWait{3000};
inline constexpr std::string_view kCloudUnreachableText = "无法连接云端，本次没有同步";

// One manual sync for `matchmaker_id`, which must be the account verified at login (any role):
// the account's queue rows are taken over from the drains that hold them (take_over_queue_leases,
// up to 3 s), the deferred rows that wait for a retry time are made due and the queue is drained
// once (10 s budget), then one pull-and-apply round runs; the number of events applied. Fails with
// get_pool's error (nothing audited), FORBIDDEN for another account (nothing audited), HTTP_ERROR
// "无法连接云端，本次没有同步" when the cloud could not be reached (the library's cause only
// logged), SYNC_ERROR with the round's own text for any other failed round (both audited all the
// same).
// "sync-events-applied" {"applied": n} goes to the page first when n > 0.
AppResult<std::uint64_t> trigger_manual_sync(const SharedPool& shared, std::int64_t matchmaker_id,
                                             const PageEmitter& emit);

// Makes the queued events of `client_uids` for `receiver_id` (the parent or a direct child of the
// logged-in account) due now, drains the account's queue once (10 s budget) and answers one row
// per given uid, in order, from the receipts. Fails with get_pool's or the account id's error,
// UNKNOWN_ERROR for more than 500 uids, SYNC_ERROR when the account's edges cannot be re-checked,
// FORBIDDEN for a receiver off the edges, DATABASE_ERROR when the un-parking or the local id read
// fails. An empty list answers [] at once.
AppResult<std::vector<ClientDeliveryOutcome>> retry_client_delivery(const SharedPool& shared,
                                                                    const std::vector<std::string>& client_uids,
                                                                    std::int64_t receiver_id);

}  // namespace corvalen::sync

namespace corvalen {

// Registers `trigger_manual_sync` and `retry_client_delivery`.
void register_client_delivery_commands(Catalogue& catalogue);

}  // namespace corvalen
