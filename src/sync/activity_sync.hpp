// The activity-log side of inbound and outbound sync that the timeline uses: the filter applied
// to metadata received from other accounts, and the kicked activity-log drain.
#pragma once

#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

// Keeps only "changedFields", "fieldDiffs", "fileCount" and "workOrderUid" of a JSON object,
// serialized compactly in byte order; anything that is not a JSON object becomes "{}".
std::string sanitize_synced_metadata(std::string_view metadata);

// Kicks the one activity-log drain of the logged-in account and returns at once; never fails. The
// drain is a task of the account (runtime::account_tasks(), a thread of its own while it runs, so
// logout stops it between rows); a kick while it runs is served by at most one more pass, which
// starts after the running one and so sees every row committed before the kick. Passes run on the
// pool of the latest kick.
void notify_activity_log_drain(db::PoolHandle pool);

}  // namespace corvalen::sync
