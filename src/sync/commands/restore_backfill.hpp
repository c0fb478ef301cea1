// What a restore of a backup owes and is owed. The restored device missed everything its account
// changed after the backup that went to someone else (an administrator's edit of a matchmaker's
// client goes to that matchmaker alone), and everything its colleagues sent it that it had applied
// before the swap: the history pull brings back only what was addressed to it. So the restored
// device asks its parent and each direct subordinate for what they hold of its ("backfill_requested"
// with the restore's generation, queued once and delivered by the queue drain), and each of them
// answers with its clients, the restored account's timeline entries on them, and its work orders
// as it holds them (backfill_for_restore, restate_work_orders_to), and closes the answer: the field
// versions decide on the restored device, which takes what is newer and keeps what it changed
// itself since. Until every colleague asked has closed its answer (for at most
// kRestoreAnswerWait), the restored device polls again soon and its status says it awaits them.
// Run by the polling tick and the manual sync between the pull and the queue drain, never inside
// an applier. Blocking; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The settings row a restore writes into the database it puts in place (docs/formats.md): the
// restore's generation (milliseconds since the epoch at the swap), while its requests are still
// to be queued.
inline constexpr std::string_view kRestoreRequestOwedKey = "sync_restore_request_owed";

// The generation of a restore swapped in now.
std::int64_t new_restore_generation();

// How long after its restore a device waits on its colleagues' answers: meanwhile it pulls every
// kRestoreAnswerPollInterval and says that it is fetching from them.
inline constexpr std::chrono::minutes kRestoreAnswerWait{5};
inline constexpr std::chrono::seconds kRestoreAnswerPollInterval{2};

// Queues the requests a restore left owed and answers the requests of colleagues noted by the
// appliers; everything that fails is logged and stays for the next call.
void run_restore_exchange(const db::PoolHandle& pool, std::int64_t own);

// Whether a colleague's request waits for this device's answer.
bool restore_answers_owed(const db::PoolHandle& pool);

// The colleagues whose answer to the restore of `own`'s database has not been closed yet (every
// colleague it will ask while its requests wait to be queued), within kRestoreAnswerWait of the
// restore; empty when nothing is awaited (or cannot be read).
std::vector<std::int64_t> restore_answers_awaited(const db::PoolHandle& pool, std::int64_t own);

}  // namespace corvalen
