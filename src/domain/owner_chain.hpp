// Where member data travels along the matchmaker tree (matchmakers.parent_matchmaker_id), one
// level at a time: a matchmaker's parent (the raw lookup too), its direct subordinates, and the
// route of one changed member (up to the owner's parent, or down to a direct subordinate that owns
// it). Each lookup runs one or two statements, with no cache, so a change to the tree shows at the
// next call. Every lookup has a form on a connection the caller holds (a write reads its route
// inside its own transaction) and a form on the pool for callers that hold none. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// The outcome of looking up a matchmaker's parent.
struct ParentLookup {
  enum class Kind { Parent, NoParent, NoSuchMatchmaker };
  Kind kind = Kind::NoSuchMatchmaker;
  std::int64_t parent_id = 0;  // set for Kind::Parent

  bool operator==(const ParentLookup&) const = default;
};

// "SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?": the parent's id, no parent (NULL),
// or no such row; DATABASE_ERROR with the driver's text otherwise. The connection form runs inside
// whatever transaction the connection has open.
AppResult<ParentLookup> fetch_parent_matchmaker_id(db::Connection& conn, std::int64_t matchmaker_id);
AppResult<ParentLookup> fetch_parent_matchmaker_id(const db::PoolHandle& pool, std::int64_t matchmaker_id);

// Where a changed member goes.
struct MemberSyncRoute {
  enum class Kind {
    Downlink,  // the owner is a direct subordinate of the current account: send it down
    Uplink,    // send it up from the given owner to that owner's parent
    Skip,      // send nothing
    // The tree or the owner could not be read: the member keeps its pending mark, and the
    // republish of the next polling round sends it along the route it then reads.
    Unresolved,
  };
  Kind kind = Kind::Skip;
  std::int64_t sender = 0;
  std::int64_t receiver = 0;

  static MemberSyncRoute skip() { return {}; }
  static MemberSyncRoute unresolved() { return {Kind::Unresolved, 0, 0}; }
  bool operator==(const MemberSyncRoute&) const = default;
};

// The parent only when it is greater than 0 and not the matchmaker itself; none for no row or no
// parent; DATABASE_ERROR with the driver's text.
AppResult<std::optional<std::int64_t>> resolve_parent_matchmaker(db::Connection& conn, std::int64_t matchmaker_id);
AppResult<std::optional<std::int64_t>> resolve_parent_matchmaker(const db::PoolHandle& pool, std::int64_t matchmaker_id);
// The direct subordinates (the matchmaker itself excluded), in database order; DATABASE_ERROR.
AppResult<std::vector<std::int64_t>> fetch_child_matchmaker_ids(db::Connection& conn, std::int64_t matchmaker_id);
AppResult<std::vector<std::int64_t>> fetch_child_matchmaker_ids(const db::PoolHandle& pool, std::int64_t matchmaker_id);
// resolve_parent_matchmaker with a failure logged and answered as none.
std::optional<std::int64_t> parent_matchmaker_for_uplink(const db::PoolHandle& pool, std::int64_t matchmaker_id);
// fetch_child_matchmaker_ids with a failure logged and answered as the empty list.
std::vector<std::int64_t> child_matchmakers_for_downlink(const db::PoolHandle& pool, std::int64_t matchmaker_id);

// The route of member `member_id`: Downlink when the stored owner is another account and a direct
// subordinate of `current_account` (Skip with a warning when it is another account but not one);
// otherwise Uplink from `current_account` to its parent (Skip when it has none), for a member
// without a stored owner only when `given_owner` is that account (Skip with a warning otherwise).
// With no current account known, Uplink from `given_owner`. The sender of a route is thus always
// the current account when one is known, and its receiver never is. A lookup that fails gives
// Unresolved (logged), never a route that drops the change.
MemberSyncRoute member_owner_in_subtree(std::optional<std::int64_t> current_account, db::Connection& conn,
                                        std::int64_t member_id, std::int64_t given_owner);
// The route of a new client of `owner`: Uplink to its parent, Skip without one, Unresolved when the
// parent cannot be read.
MemberSyncRoute uplink_route_of(db::Connection& conn, std::int64_t owner);

}  // namespace corvalen
