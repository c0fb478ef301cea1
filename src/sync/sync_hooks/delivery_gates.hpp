// The gates the deferred-queue drain passes a row through before sealing it: voiding every queued
// row of a receiver that has left the sender's ownership edges, and the check that the client a
// payload names is still held as the payload claims. Called by the drain only. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "sync/custody.hpp"

namespace corvalen::sync {

// Whether a claimed row's payload may still be delivered.
struct CustodyPass {};
struct CustodyStale {
  std::string client_uid;
  std::int64_t claimed_owner = 0;
  std::optional<std::int64_t> local_owner;
};
struct CustodyUndetermined {};  // the generation or the owner could not be read just now
using PayloadCustodyVerdict = std::variant<CustodyPass, CustodyStale, CustodyUndetermined>;

// Pass for a payload that is not JSON, a "member_deleted" event, or one without a text
// "client_uid" and an integer "matchmaker_id" (under "data", or at the top level without "data");
// otherwise Stale when the client's generation differs from `row_custody_gen`, when the client has
// no member row or another owner; Undetermined when the generation or the owner read fails. A
// "member_created" whose edit was made while the claimed owner held the client (by the custody
// changes kept here, src/sync/custody) passes a changed generation or owner: it left before the
// client did.
PayloadCustodyVerdict check_payload_custody(const db::PoolHandle& pool, std::string_view plaintext,
                                            std::int64_t row_custody_gen);
// The same for the payload already parsed (a discarded value: it was not JSON).
PayloadCustodyVerdict check_event_custody(const db::PoolHandle& pool, const nlohmann::json& event,
                                          std::int64_t row_custody_gen);

// Whether the receiver of a work-order event is still one its work order goes to: a work-order
// payload names no owner of its own, so a copy queued for a holder of one of its clients is
// judged by who holds them now (`resolve_receivers` with `sender_id`, over the clients the
// payload names, or for a progress record the local work order's). Stale (with the work order's
// uid as its subject and the receiver as the claimed owner) when the receiver holds neither client
// any more and is not the sender's superior; Undetermined when a read fails; Pass for any other
// event, and for a work order not on this device or without both clients.
PayloadCustodyVerdict check_work_order_receiver(const db::PoolHandle& pool, const nlohmann::json& event,
                                                std::int64_t sender_id, std::int64_t receiver_id);

// Deletes every queued row of the sender (any state) whose receiver is not on `edges` (which must
// be known), writing a "failed"/"no_recipient" receipt for each payload that can be decrypted.
// Returns the number voided; a failed read of the rows voids nothing and gives 0.
std::uint32_t void_revoked_receiver_rows(const db::PoolHandle& pool, std::int64_t sender_id,
                                         const OwnershipEdges& edges);

}  // namespace corvalen::sync
