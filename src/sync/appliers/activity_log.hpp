// The applier of received activity_log_created events: after proving that the claimed owner of the
// client owns it here, the entry lands on the local member's timeline as a synced, parsed and
// settled row (never published again), its metadata reduced to the keys that mean the same on
// every device. Runs inside the frame's transaction.
#pragma once

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

ApplyOutcome apply_activity_log(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
