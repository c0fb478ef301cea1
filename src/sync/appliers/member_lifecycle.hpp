// The appliers of three received event types that change no client record field by field:
// member_deleted marks the local copy of a client as deleted; member_transferred gives a client up
// after its custody moved away from this account (owner converged, backfill mark forgotten, work
// orders converged, a notice for the local user); key_rotation checks a peer's announced key and
// keeps the key-version bookkeeping in step. Each runs inside the frame's transaction.
#pragma once

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

ApplyOutcome apply_member_deleted(db::Connection& tx, const SyncEvent& event);
ApplyOutcome apply_member_transferred(db::Connection& tx, const SyncEvent& event);
ApplyOutcome apply_key_rotation(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
