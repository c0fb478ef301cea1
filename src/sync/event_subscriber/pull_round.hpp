// One complete inbound round for one account: pull the pending envelopes page by page, settle
// them in one notification scope, record the round's outcome for the status panel and return the
// counts. An unavailable network is no error for a round: it gives zeros and records nothing. The
// polling task runs exactly this round on every tick; a manual sync calls it directly. After a
// backup was put in place, the account's whole history is taken again instead of the unprocessed
// envelopes, once. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "sync/event_subscriber/processing.hpp"
#include "sync/event_subscriber/relay_client.hpp"

namespace corvalen::sync {

// The settings row that a restore writes into the database it puts in place (docs/formats.md):
// while it is there, a round pulls the account's whole relay history (relay_history), because the
// relay marked processed what the replaced database had applied, and the restored one never saw
// what arrived after its backup was taken. The ledger of applied events skips what the backup
// already held; the field versions decide the rest. The row goes once a whole history has been
// fetched and processed; until then every round tries again.
inline constexpr std::string_view kRestoreHistoryPullKey = "sync_restore_history_pull";

// Stamps sync_metadata.last_sync_at and last_cloud_contact_at of `receiver_id` with now: a
// completed round, or a completed history pull, is a sync also when it had nothing to apply (local
// edits move last_sync_at with the clock, never last_cloud_contact_at). A failure is logged.
void mark_sync_completed(const db::PoolHandle& pool, std::int64_t receiver_id);

// The round for `receiver_id` (the logged-in account); its `failed` includes the elements of the
// relay's reply that did not read as envelopes, and `more_on_relay` says that it stopped at its
// 500 envelopes with more pending. The error text of a failed fetch or processing.
// With kRestoreHistoryPullKey set, the round processes the whole history instead (one such pull
// at a time in the process; a round meanwhile is an ordinary one); a history that cannot be
// fetched leaves the row, logs a warning and the round goes on as an ordinary one.
std::expected<PulledEventsSummary, std::string> poll_and_apply_events(const db::PoolHandle& pool,
                                                                      std::int64_t receiver_id);

// The same round for a caller that must tell an unreachable cloud from a completed round (the
// manual sync, the polling loop): the unreachable cloud is the failure with `offline` set,
// recording nothing.
std::expected<PulledEventsSummary, PullError> run_pull_round(const db::PoolHandle& pool, std::int64_t receiver_id);

}  // namespace corvalen::sync
