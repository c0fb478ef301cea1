// The one-shot background task that sends again the members whose outgoing event was held back
// because their contact values could not be judged (members.sensitive_sync_pending): it refreshes
// the cloud salt and then runs the republish routine of sync/commands/backfill. Started by the
// member writes, the client transfer and (handed in at registration) the backfills. Thread-safe.
#pragma once

#include <cstdint>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// Starts sensitive_republish_task for `pool` and `account_id` as a task of the account
// (runtime::account_tasks) and returns at once; nobody waits for it or sees its outcome.
void spawn_sensitive_republish(db::PoolHandle pool, std::int64_t account_id);

// Refreshes the cloud salt once and, when a fresh one is stored, runs the republish; reports
// through log lines only.
void sensitive_republish_task(const db::PoolHandle& pool, std::int64_t account_id);

}  // namespace corvalen
