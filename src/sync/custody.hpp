// The rights on which an outbound delivery rests, read afresh when the delivery happens: the
// ownership edges of a sending account (its parent and children in `matchmakers`), a client's
// custody generation (`client_backfill_marks.backfill_version`), the receiving accounts of a
// work-order event, and the history of a client's custody changes (`client_custody_changes`), by
// which an edit is judged on who held the client at the edit's version. No lock; the history is
// written inside the caller's transaction. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/record_versions.hpp"

namespace corvalen::sync {

// A sender's place in the account tree. When `known` is false both reads did not succeed (or the
// sender has no row of its own): parent is absent, children empty, and neither may be used.
struct OwnershipEdges {
  std::optional<std::int64_t> parent;  // only when stored, above 0 and not the sender itself
  std::vector<std::int64_t> children;  // in the order the database returns them, never the sender
  bool known = false;

  bool operator==(const OwnershipEdges&) const = default;
};

// The sender's edges, parent read first. A failed read, or a sender without its own `matchmakers`
// row (the tree is then unavailable, not empty), logs a warning and gives `known` false.
OwnershipEdges ownership_edge_recheck(db::Connection& conn, std::int64_t sender_id);
OwnershipEdges ownership_edge_recheck(const db::PoolHandle& pool, std::int64_t sender_id);

// Whether the receiver is the edges' parent or one of its children.
bool receiver_on_edges(const OwnershipEdges& edges, std::int64_t receiver_id);

// The client's custody generation: the mark's `backfill_version`, 0 when the client has no mark;
// the database error's text when the read fails (never 0 for a failed read).
std::expected<std::int64_t, std::string> read_client_backfill_version(db::Connection& conn, std::string_view client_uid);

// The object a payload's custody is judged on: the value under "data", or the whole document
// when it has no "data"; its "client_uid" when that is a non-empty text.
std::optional<std::string> payload_subject_client_uid(const nlohmann::json& payload);

// A payload member read as an integer: a JSON integer that fits a signed 64-bit value (a
// fractional number, a larger integer or a text give none).
std::optional<std::int64_t> payload_int64(const nlohmann::json& value);

// The accounts that receive a work-order event of the pair (initiator, target) sent by
// `own_account_id`: the parent, and the owners of either client that are the parent or a direct
// subordinate; ascending, no duplicates, never the own account; may be empty. Fails with
// "查询客户 {} 的归属失败: {}", "查询本机上级失败: {}" or "查询本机下级失败: {}".
std::expected<std::vector<std::int64_t>, std::string> resolve_receivers(db::Connection& conn,
                                                                        std::int64_t own_account_id,
                                                                        std::string_view initiator_client_uid,
                                                                        std::string_view target_client_uid);

// One change of a client's custody: the generation it opened, the holders before and after, and
// the change's version in the one order of versions.
struct CustodyChange {
  std::string client_uid;
  std::int64_t backfill_version = 0;
  std::int64_t previous_owner = 0;
  std::int64_t new_owner = 0;
  RecordVersion version;
};

// Keeps the change (a change already kept under the same version is left as it is). Fails with
// SQLite's text.
db::DbResult record_custody_change(db::Connection& conn, const CustodyChange& change);

// Who held the client at `version` by the changes kept here: the previous holder of the earliest
// change ordered after `version`; none when no change is ordered after it (the current holder
// held it). Fails with SQLite's text.
db::DbValue<std::optional<std::int64_t>> custody_holder_at(db::Connection& conn, std::string_view client_uid,
                                                           const RecordVersion& version);

// Who held the client in custody generation `generation` by the changes kept here: the previous
// holder of the first change that opened a later generation; none when no change kept here opened
// one (the generation is the current one, or one this device has not seen). Fails with SQLite's
// text.
db::DbValue<std::optional<std::int64_t>> custody_holder_in_generation(db::Connection& conn, std::string_view client_uid,
                                                                      std::int64_t generation);

// The latest change kept for the client; none without one. Fails with SQLite's text.
db::DbValue<std::optional<CustodyChange>> latest_custody_change(db::Connection& conn, std::string_view client_uid);

}  // namespace corvalen::sync
