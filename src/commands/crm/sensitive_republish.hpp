// The one-shot background task that sends again the members whose outgoing event was held back
// because their contact values could not be judged (members.sensitive_sync_pending): it refreshes
// the cloud salt and then runs the republish routine of sync/commands/backfill. Started by the
// member writes, the client transfer and (handed in at registration) the backfills. Thread-safe.
#pragma once

#include <cstdint>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// Hands `account_id` with `pool` to the republish drain (runtime::KeyedDrain keyed by the account,
// one run at a time, stopped and joined at logout, its uploads and salt request broken off then),
// which runs sensitive_republish_task, and returns at once; starts while a run of the same account
// waits coalesce into one. Nobody waits for it or sees its outcome.
void spawn_sensitive_republish(db::PoolHandle pool, std::int64_t account_id);

// Refreshes the cloud salt once and, when a fresh one is stored, runs the republish; reports
// through log lines only.
void sensitive_republish_task(const db::PoolHandle& pool, std::int64_t account_id);

}  // namespace corvalen
