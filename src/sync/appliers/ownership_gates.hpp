// The two ownership checks of received sync events. ensure_owner_matches runs inside an applier's
// transaction and refuses an event whose claimed owner is not the owner of the local client row.
// pre_apply_ownership_gate runs before the applier, from the local database alone: events may only
// flow along an edge of the account tree (matchmakers.parent_matchmaker_id) and only about clients
// the two ends share. Blocking; reads only; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// The local row id when the client's row is owned by `claimed_owner`; none when there is no row;
// Rejected "[Security] {label} 声称客户 {} 属于 {}，而本机这一行属于 {} —— 拒绝应用" for another owner or
// none; Failed from the lookup.
std::expected<std::optional<std::int64_t>, ApplyOutcome> ensure_owner_matches(db::Connection& tx,
                                                                              std::string_view client_uid,
                                                                              std::string_view label,
                                                                              std::int64_t claimed_owner);

// What the local matchmakers table says of one account's superior.
struct ParentEdge {
  enum class State {
    Known,   // the row exists and parent_matchmaker_id is set
    Unset,   // the row exists with a NULL parent
    Absent,  // no row
  };
  State state = State::Absent;
  std::int64_t parent = 0;  // State::Known

  bool names(std::int64_t id) const { return state == State::Known && parent == id; }
  // "Known(3)", "Unset" or "Absent".
  std::string debug_text() const;
  bool operator==(const ParentEdge&) const = default;
};
// "SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?"; the database error text.
std::expected<ParentEdge, std::string> read_parent_edge(db::Connection& conn, std::int64_t matchmaker_id);
std::expected<ParentEdge, std::string> read_parent_edge(const db::PoolHandle& pool, std::int64_t matchmaker_id);

struct GateVerdict {
  enum class Kind { Pass, Reject, Undecidable, NotYet };
  Kind kind = Kind::Pass;
  std::string reason;  // every verdict but Pass

  static GateVerdict pass() { return {}; }
  bool operator==(const GateVerdict&) const = default;
};

// The verdict on `event` for the account `own_id`; every database error becomes Undecidable.
// Writes and logs nothing (the caller logs the verdict).
GateVerdict pre_apply_ownership_gate(const db::PoolHandle& pool, std::int64_t own_id, const SyncEvent& event);

}  // namespace corvalen::sync
