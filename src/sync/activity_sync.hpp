// The activity-log side of inbound and outbound sync that the timeline uses: the filter applied
// to metadata received from other accounts, and the wake-up of the activity-log drain.
#pragma once

#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

// Keeps only "changedFields", "fieldDiffs", "fileCount" and "workOrderUid" of a JSON object,
// serialized compactly in byte order; anything that is not a JSON object becomes "{}".
std::string sanitize_synced_metadata(std::string_view metadata);

// Starts one activity-log drain pass for the logged-in account in the background and returns at
// once; never fails.
void notify_activity_log_drain(db::PoolHandle pool);

}  // namespace corvalen::sync
