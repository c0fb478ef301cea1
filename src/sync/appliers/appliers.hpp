// The applier frame: applies one verified and opened sync event to the logged-in account's
// database in one transaction, claiming its event id in applied_sync_events so that it lands
// exactly once, dispatching on the event type to the type's applier, advancing the client's
// backfill mark after a backfill delivery, landing the attachment block of member and activity
// events, and committing exactly when the outcome is Applied. Blocking; call from a worker thread.
// Two calls for one event id may overlap: the claim settles the race.
#pragma once

#include "db_pool/db_pool.hpp"
#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// Applies `event`; every failure comes back as an outcome, never as an error of its own. A lost
// claim (another call applied the event id meanwhile) is Applied, not quarantined.
ApplyOutcome apply_sync_event(const db::PoolHandle& pool, const SyncEvent& event);

// The type applier of `event.event_type` on `tx` (a connection with the frame's transaction open);
// Failed "Unknown event type: {}" for a type without an applier here.
ApplyOutcome dispatch_sync_event(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
