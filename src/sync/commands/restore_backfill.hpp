// What a restore of a backup owes and is owed. The restored device missed everything its account
// changed after the backup that went to someone else (an administrator's edit of a matchmaker's
// client goes to that matchmaker alone), and everything its colleagues sent it that it had applied
// before the swap: the history pull brings back only what was addressed to it. So the restored
// device asks its parent and each direct subordinate for what they hold of its ("backfill_requested"
// with the restore's generation, queued once and delivered by the queue drain), and each of them
// answers with its clients and work orders as it holds them (backfill_for_restore,
// restate_work_orders_to): the field versions decide on the restored device, which takes what is
// newer and keeps what it changed itself since. Run by the polling tick and the manual sync
// between the pull and the queue drain, never inside an applier. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The settings row a restore writes into the database it puts in place (docs/formats.md): the
// restore's generation (milliseconds since the epoch at the swap), while its requests are still
// to be queued.
inline constexpr std::string_view kRestoreRequestOwedKey = "sync_restore_request_owed";

// The generation of a restore swapped in now.
std::int64_t new_restore_generation();

// Queues the requests a restore left owed and answers the requests of colleagues noted by the
// appliers; everything that fails is logged and stays for the next call.
void run_restore_exchange(const db::PoolHandle& pool, std::int64_t own);

}  // namespace corvalen
