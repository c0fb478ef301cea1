// The relay of received work-order events: a device that applied a work-order event sent by one
// of its direct subordinates passes it on to the other holders it serves (its parent, and the
// subordinates holding either client), never back to the sender. Each leg is built afresh from
// this device's own copy (the work-order snapshot, or the stored progress record), sent as this
// account with the received event's Lamport value and the version key of the change it carries
// (the received key when this copy is that change), named after the change's origin
// ("{uid}:{clock}-s{origin}@{receiver}"), and only queued: the rows commit or roll back with the
// applier's transaction, and the drain (kicked once the transaction commits) delivers them.
// Everything wrong is logged; nothing reaches the applier. No state of its own.
#pragma once

#include <string_view>

#include "db/sqlite.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// `tx` is the applier's open transaction; the anchors are the work order's two clients,
// initiator first.
void relay_work_order_event(db::Connection& tx, const SyncEvent& event, std::string_view work_order_uid,
                            std::string_view initiator_client_uid, std::string_view target_client_uid);

}  // namespace corvalen::sync
