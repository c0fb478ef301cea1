// The appliers of the work-order event family: "work_order_upsert" lands a received snapshot in
// match_work_orders (skipped when it carries the tombstone bit, or when the version it carries is
// below the work order's version held here, or, without a version, an applied snapshot of the same
// work order has a higher clock; a lost side between two changes neither had seen, or a final state
// left, is written to the conflict log), "work_order_progress_appended" attaches a progress record
// to the local work order exactly once per progress uid (the records merge as a set); after either
// is applied, the relay step passes the event on to the work order's further holders unless its
// payload was out of bounds.
// Run inside the frame's transaction; they never commit or roll back.
#pragma once

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

ApplyOutcome apply_work_order_upsert(db::Connection& tx, const SyncEvent& event);
ApplyOutcome apply_progress_record(db::Connection& tx, const SyncEvent& event);

// After an Applied outcome of the family: refuses a quarantined payload with a "[Security]"
// warning, finds the two client anchors and relays. Never changes the outcome.
void relay_applied_work_order_event(db::Connection& tx, const SyncEvent& event, bool quarantined);

// The dispatch entry of both types: their applier, then the relay step when it applied.
ApplyOutcome apply_work_order_family_event(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
