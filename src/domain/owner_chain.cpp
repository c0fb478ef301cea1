/*
 * Finds the accounts directly above and below a matchmaker in the matchmakers table, and from
 * those links chooses the route by which a client is synced. The pool overloads borrow a
 * connection for one call and pass it to the overload that does the work. Lookups hand database
 * errors to the caller, the uplink and downlink helpers log them and return nothing, and the route
 * functions report them as unresolved, which is kept apart from a decided skip.
 */
#include "domain/owner_chain.hpp"

#include <algorithm>

#include "utils/log.hpp"

namespace corvalen {

namespace {
constexpr std::string_view kTarget = "corvalen::domain::owner_chain";
}  // namespace

// Three answers that are not errors are kept apart: no such row, a row whose parent is NULL, and a
// parent id, which is returned unchecked. resolve_parent_matchmaker does the checking.
AppResult<ParentLookup> fetch_parent_matchmaker_id(db::Connection& conn, std::int64_t matchmaker_id) {
  auto st = conn.prepare("SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, matchmaker_id);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  if (!*row) return ParentLookup{ParentLookup::Kind::NoSuchMatchmaker, 0};
  if (st->is_null(0)) return ParentLookup{ParentLookup::Kind::NoParent, 0};
  return ParentLookup{ParentLookup::Kind::Parent, st->get_int(0)};
}

AppResult<ParentLookup> fetch_parent_matchmaker_id(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return fetch_parent_matchmaker_id(**conn, matchmaker_id);
}

AppResult<std::optional<std::int64_t>> resolve_parent_matchmaker(const db::PoolHandle& pool,
                                                                 std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return resolve_parent_matchmaker(**conn, matchmaker_id);
}

AppResult<std::optional<std::int64_t>> resolve_parent_matchmaker(db::Connection& conn, std::int64_t matchmaker_id) {
  auto lookup = fetch_parent_matchmaker_id(conn, matchmaker_id);
  if (!lookup) return fail(lookup.error());
  if (lookup->kind != ParentLookup::Kind::Parent) return std::optional<std::int64_t>();
  const std::int64_t parent = lookup->parent_id;
  // Ids of 0 or below and an account that is its own parent count as having no parent; a self link
  // would otherwise route an account's data back to itself.
  if (parent <= 0 || parent == matchmaker_id) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(parent);
}

AppResult<std::vector<std::int64_t>> fetch_child_matchmaker_ids(const db::PoolHandle& pool,
                                                                std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return fetch_child_matchmaker_ids(**conn, matchmaker_id);
}

AppResult<std::vector<std::int64_t>> fetch_child_matchmaker_ids(db::Connection& conn, std::int64_t matchmaker_id) {
  // The second condition leaves out an account that is its own parent, matching the rule in
  // resolve_parent_matchmaker. Only direct children are found, not their children.
  auto st = conn.prepare("SELECT id FROM matchmakers WHERE parent_matchmaker_id = ? AND id != ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(matchmaker_id, matchmaker_id);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    ids.push_back(st->get_int(0));
  }
  return ids;
}

// A failed lookup and a missing parent both come back as none; only the log tells them apart.
// uplink_route_of keeps them distinct for callers that need to try again.
std::optional<std::int64_t> parent_matchmaker_for_uplink(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto parent = resolve_parent_matchmaker(pool, matchmaker_id);
  if (!parent) {
    log::warn(kTarget, "[Sync] 查询红娘 {} 的上级失败，跳过同步: {}", matchmaker_id, parent.error().to_string());
    return std::nullopt;
  }
  return *parent;
}

std::vector<std::int64_t> child_matchmakers_for_downlink(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto children = fetch_child_matchmaker_ids(pool, matchmaker_id);
  if (!children) {
    log::warn(kTarget, "[Sync] 查询红娘 {} 的下级失败，跳过下行投递: {}", matchmaker_id, children.error().to_string());
    return {};
  }
  return std::move(*children);
}

// Decides by the stored owner first and uses `given_owner` only when there is no current account
// or no stored owner. All queries run on the caller's connection, so no second one is taken from
// the pool.
MemberSyncRoute member_owner_in_subtree(std::optional<std::int64_t> current_account, db::Connection& conn,
                                        std::int64_t member_id, std::int64_t given_owner) {
  auto owner = conn.query_int("SELECT matchmaker_id FROM members WHERE id = ?", member_id);
  if (!owner) {
    log::warn(kTarget, "[Sync] 查询客户 {} 的归属失败，稍后重发: {}", member_id, owner.error());
    return MemberSyncRoute::unresolved();
  }
  const std::optional<std::int64_t> stored_owner = *owner;
  // The client belongs to someone else, so it can only go down. With account 5 and stored owner 9,
  // the route is Downlink from 5 to 9 if 9 is a direct child of 5, and a skip if not.
  if (current_account && stored_owner && *stored_owner != *current_account) {
    auto children = fetch_child_matchmaker_ids(conn, *current_account);
    if (!children) {
      log::warn(kTarget, "[Sync] 查询红娘 {} 的下级失败，稍后重发: {}", *current_account, children.error().to_string());
      // Not a skip: the child list is unknown here, so the decision stays open for a later
      // attempt.
      return MemberSyncRoute::unresolved();
    }
    if (std::find(children->begin(), children->end(), *stored_owner) != children->end()) {
      return {MemberSyncRoute::Kind::Downlink, *current_account, *stored_owner};
    }
    log::warn(kTarget, "[Sync] 客户 {} 的所有者 {} 不在本设备的下级列表中，跳过下行同步", member_id, *stored_owner);
    return MemberSyncRoute::skip();
  }
  // With no account to compare against, the owner from the form decides whose parent receives the
  // client.
  if (!current_account) return uplink_route_of(conn, given_owner);
  // This device sends only as its own account: its own client goes up from it, whatever owner
  // the form names. A client without a stored owner that the form gives to another account goes
  // nowhere: sent up from that account it would reach this one (the other account's parent) or be
  // sealed with keys this device does not hold.
  if (stored_owner || given_owner == *current_account) return uplink_route_of(conn, *current_account);
  log::warn(kTarget, "[Sync] 客户 {} 没有归属，表单所给的红娘 {} 不是本机账号，跳过上行同步", member_id, given_owner);
  return MemberSyncRoute::skip();
}

// The route runs from `owner` to its direct parent: if 9 has parent 5, the result is Uplink, 9, 5.
// An owner at the top has nowhere to send and gives a skip.
MemberSyncRoute uplink_route_of(db::Connection& conn, std::int64_t owner) {
  auto parent = resolve_parent_matchmaker(conn, owner);
  if (!parent) {
    log::warn(kTarget, "[Sync] 查询红娘 {} 的上级失败，稍后重发: {}", owner, parent.error().to_string());
    return MemberSyncRoute::unresolved();
  }
  // `parent` holds an optional inside a result: the first dereference passes the error layer, the
  // second reads the id, so this emptiness test must come before the double dereference below.
  if (!*parent) return MemberSyncRoute::skip();
  return {MemberSyncRoute::Kind::Uplink, owner, **parent};
}

}  // namespace corvalen
