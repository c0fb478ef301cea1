/*
 * Answers two questions about who is responsible for a client: which accounts next to this one in
 * the account tree may receive its changes, and who held the client at an earlier point. The first
 * is read from `matchmakers` one level up and one level down. The second comes from
 * `client_custody_changes`, where record_custody_change adds the rows that the holder queries
 * later search for the first change after a given version or generation. The edge recheck logs its
 * failures and returns empty edges, while the other database functions hand the error to their
 * caller.
 */
#include "sync/custody.hpp"

#include <algorithm>
#include <limits>

#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::custody";

constexpr std::string_view kParentSql = "SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?";
// The account is bound twice: the second condition keeps an account stored as its own parent from
// showing up among its children.
constexpr std::string_view kChildrenSql = "SELECT id FROM matchmakers WHERE parent_matchmaker_id = ? AND id != ?";

struct StoredParent {
  bool row_exists = false;
  std::optional<std::int64_t> parent;  // counted: above 0 and not the account itself
};

// Keeps three outcomes apart: a failed read, an account without a row, and a row whose parent may
// be absent. Callers that treat a missing row differently from a top account rely on `row_exists`.
db::DbValue<StoredParent> read_parent(db::Connection& conn, std::int64_t account_id) {
  auto st = conn.prepare(kParentSql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(account_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  StoredParent out;
  if (!*row) return out;
  out.row_exists = true;
  // NULL, 0, a negative id and the account's own id all count as no parent, so account 7 stored
  // with parent 7 stands at the top of its tree.
  if (auto value = st->get_opt_int(0); value && *value > 0 && *value != account_id) out.parent = *value;
  return out;
}

db::DbValue<std::vector<std::int64_t>> read_children(db::Connection& conn, std::int64_t account_id) {
  auto st = conn.prepare(kChildrenSql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(account_id, account_id);
  std::vector<std::int64_t> children;
  for (;;) {
    auto row = st->step();
    // An error halfway discards the ids gathered so far; a caller gets the complete list or none,
    // never a shortened one that looks complete.
    if (!row) return std::unexpected(row.error());
    if (!*row) return children;
    children.push_back(st->get_int(0));
  }
}

}  // namespace

OwnershipEdges ownership_edge_recheck(db::Connection& conn, std::int64_t sender_id) {
  auto parent = read_parent(conn, sender_id);
  if (!parent) {
    log::warn(kTarget, "[Sync] 复查上级归属边失败（sender={}），本轮跳过排空: {}", sender_id, parent.error());
    return {};
  }
  if (!parent->row_exists) {
    // Without its own row the sender's place in the tree is unknown; treating that as "no parent"
    // would void every row queued for the parent.
    log::warn(kTarget, "[Sync] 复查上级归属边失败（sender={}），本轮跳过排空: {}", sender_id,
              "本机账号在 matchmakers 中没有记录，归属树不可用");
    return {};
  }
  auto children = read_children(conn, sender_id);
  if (!children) {
    log::warn(kTarget, "[Sync] 复查下级归属边失败（sender={}），本轮跳过排空: {}", sender_id, children.error());
    return {};
  }
  // The closing true is set only after both reads succeeded. The failure returns leave it at its
  // default, which lets the caller tell an account without neighbours from edges that could not be
  // read.
  return OwnershipEdges{parent->parent, std::move(*children), true};
}

OwnershipEdges ownership_edge_recheck(const db::PoolHandle& pool, std::int64_t sender_id) {
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 复查上级归属边失败（sender={}），本轮跳过排空: {}", sender_id, conn.error());
    return {};
  }
  return ownership_edge_recheck(**conn, sender_id);
}

// Only direct neighbours count: with parent 3 and children 8 and 9, receiver 8 is on the edges and
// a child of 8 is not. An absent parent equals no id. The empty edges of a failed recheck answer
// false for everyone, so the caller has to rule out that case first.
bool receiver_on_edges(const OwnershipEdges& edges, std::int64_t receiver_id) {
  if (edges.parent == receiver_id) return true;
  return std::ranges::find(edges.children, receiver_id) != edges.children.end();
}

std::expected<std::int64_t, std::string> read_client_backfill_version(db::Connection& conn,
                                                                      std::string_view client_uid) {
  auto version = conn.query_int("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = ?", client_uid);
  if (!version) return std::unexpected(version.error());
  // A client without a mark is at version 0; a failed query stays an error and is not mistaken for
  // 0.
  return version->value_or(0);
}

std::optional<std::string> payload_subject_client_uid(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto data = payload.find("data");
  // Once `data` is present it alone is searched, with no way back to the outer object:
  // {"client_uid":"a","data":{"client_uid":"b"}} gives "b", and with "data" set to null the result
  // is none.
  const nlohmann::json& subject = data == payload.end() ? payload : *data;
  if (!subject.is_object()) return std::nullopt;
  auto uid = subject.find("client_uid");
  if (uid == subject.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) return std::nullopt;
  return uid->get<std::string>();
}

std::optional<std::int64_t> payload_int64(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Parsed non-negative integers are held as unsigned, so 9223372036854775807 passes and
  // 9223372036854775808 gives none instead of a negative number. A fraction such as 1.0 was
  // already turned away above.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return value.get<std::int64_t>();
}

// The parent receives every change; a client's owner receives it only when that owner is a direct
// neighbour. For account 7 with parent 3 and children 8 and 9, clients owned by 8 and 5 give
// receivers 3 and 8, and 5 is left out.
std::expected<std::vector<std::int64_t>, std::string> resolve_receivers(db::Connection& conn,
                                                                        std::int64_t own_account_id,
                                                                        std::string_view initiator_client_uid,
                                                                        std::string_view target_client_uid) {
  std::vector<std::int64_t> owners;
  for (std::string_view client_uid : {initiator_client_uid, target_client_uid}) {
    auto owner = conn.query_int("SELECT matchmaker_id FROM members WHERE client_uid = ?", client_uid);
    if (!owner) return std::unexpected(fmt::format("查询客户 {} 的归属失败: {}", client_uid, owner.error()));
    // A client not held here adds no owner and is no error; only a failed query ends the whole
    // resolution.
    if (*owner) owners.push_back(**owner);
  }
  auto parent = read_parent(conn, own_account_id);
  if (!parent) return std::unexpected(fmt::format("查询本机上级失败: {}", parent.error()));
  auto children = read_children(conn, own_account_id);
  if (!children) return std::unexpected(fmt::format("查询本机下级失败: {}", children.error()));

  std::vector<std::int64_t> receivers;
  if (parent->parent) receivers.push_back(*parent->parent);
  for (std::int64_t owner : owners) {
    if (owner == own_account_id) continue;
    if (owner == parent->parent || std::ranges::find(*children, owner) != children->end()) receivers.push_back(owner);
  }
  // The parent can be listed again as a client's owner, and both clients can have the same owner.
  // unique() removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(receivers);
  receivers.erase(std::unique(receivers.begin(), receivers.end()), receivers.end());
  return receivers;
}

// A change that runs into a uniqueness constraint is dropped without an error and the stored row
// stays, so success does not prove that a row was added.
db::DbResult record_custody_change(db::Connection& conn, const CustodyChange& change) {
  return conn.execute(
      "INSERT OR IGNORE INTO client_custody_changes (client_uid, backfill_version, previous_owner, new_owner, lamport, "
      "event_time, origin_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      change.client_uid, change.backfill_version, change.previous_owner, change.new_owner, change.version.lamport,
      change.version.time, change.version.origin);
}

namespace {

// The client's changes, earliest first by the one order of versions.
db::DbValue<std::vector<CustodyChange>> custody_changes(db::Connection& conn, std::string_view client_uid) {
  // The sort columns follow the comparison of `RecordVersion`; custody_holder_at stops at the
  // first later change and would name the wrong holder if the two orders differed.
  auto st = conn.prepare(
      "SELECT backfill_version, previous_owner, new_owner, lamport, event_time, origin_id FROM client_custody_changes "
      "WHERE client_uid = ? ORDER BY lamport, event_time, origin_id");
  if (!st) return std::unexpected(st.error());
  st->bind_all(client_uid);
  std::vector<CustodyChange> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back({std::string(client_uid), st->get_int(0), st->get_int(1), st->get_int(2),
                   RecordVersion{st->get_int(3), st->get_text(4), st->get_int(5)}});
  }
}

}  // namespace

// The holder is the previous owner of the first change later than the version. With changes 3→5 at
// clock 10 and 5→8 at clock 20, clock 4 gives 3 and clock 15 gives 5. A version equal to a change
// counts as after it. None means that no later change is recorded, as for clock 25 or a client
// without changes, and is no error.
db::DbValue<std::optional<std::int64_t>> custody_holder_at(db::Connection& conn, std::string_view client_uid,
                                                           const RecordVersion& version) {
  auto changes = custody_changes(conn, client_uid);
  if (!changes) return std::unexpected(changes.error());
  for (const CustodyChange& change : *changes) {
    if (version < change.version) return std::optional<std::int64_t>(change.previous_owner);
  }
  return std::optional<std::int64_t>{};
}

// Works like custody_holder_at but by backfill version: with 3→5 recorded at version 2 and 5→8 at
// version 3, generation 1 gives 3, generation 2 gives 5 and generation 3 gives none. If several
// changes carry the same backfill version, the earliest by version order decides.
db::DbValue<std::optional<std::int64_t>> custody_holder_in_generation(db::Connection& conn, std::string_view client_uid,
                                                                      std::int64_t generation) {
  return conn.query_int(
      "SELECT previous_owner FROM client_custody_changes WHERE client_uid = ? AND backfill_version > ? "
      "ORDER BY backfill_version, lamport, event_time, origin_id LIMIT 1",
      client_uid, generation);
}

// Latest by clock, time and origin, which need not be the row with the highest `backfill_version`.
db::DbValue<std::optional<CustodyChange>> latest_custody_change(db::Connection& conn, std::string_view client_uid) {
  auto changes = custody_changes(conn, client_uid);
  if (!changes) return std::unexpected(changes.error());
  // back() on an empty vector is undefined, so a client without changes has to leave here.
  if (changes->empty()) return std::optional<CustodyChange>{};
  return std::optional<CustodyChange>(std::move(changes->back()));
}

}  // namespace corvalen::sync
