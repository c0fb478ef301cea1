/*
 * Keeps the cached owner columns of work orders in line with who holds their two clients on this
 * device, and clears a work order's readable content once this account holds neither. Both
 * client-level entry points read all work orders naming the client, then rewrite the cache row by
 * row; the tombstoning one goes on to judge each row from the same holdings. Everything runs on
 * the caller's connection, and an error returned midway leaves the earlier rows already changed
 * there. The caller's transaction therefore decides whether they stand.
 */
#include "sync/work_order_custody.hpp"

#include <vector>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/appliers/shared.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::work_order_custody";

struct WorkOrderRow {
  std::int64_t id = 0;
  std::optional<std::string> initiator;
  std::optional<std::string> target;
};

}  // namespace

std::string_view tombstone_gate_name(TombstoneGate gate) {
  switch (gate) {
    case TombstoneGate::Root: return "Root";
    case TombstoneGate::RootlessAdmin: return "RootlessAdmin";
    case TombstoneGate::StaffWithoutEdge: return "StaffWithoutEdge";
    case TombstoneGate::EdgeUnknown: return "EdgeUnknown";
    case TombstoneGate::RoleUnknown: return "RoleUnknown";
  }
  // Reached only by a value outside the listed enumerators.
  return "EdgeUnknown";
}

// Returns the reason for refusing a tombstone; an empty result is the permission. Only a non-admin
// with an established parent gets it: parent 3 and a staff role give empty, parent 3 and an admin
// role give RootlessAdmin, no parent gives Root or StaffWithoutEdge. Whatever cannot be determined
// refuses, because the wipe cannot be undone.
std::optional<TombstoneGate> check_tombstone_gate(db::Connection& tx, std::int64_t me) {
  auto edge = read_parent_edge(tx, me);
  if (!edge) log::warn(kTarget, "[Sync] 墓碑门：读本机（{}）的归属边失败: {}", me, edge.error());
  // Established with a parent p > 0 other than me, or without one (a NULL column); a missing row or
  // a stored 0, negative or self parent is not established.
  const bool established = edge && (edge->state == ParentEdge::State::Unset ||
                                    (edge->state == ParentEdge::State::Known && edge->parent > 0 && edge->parent != me));
  if (!established) return TombstoneGate::EdgeUnknown;
  const bool has_parent = edge->state == ParentEdge::State::Known;
  auto role = current_verified_role();
  if (!role) return TombstoneGate::RoleUnknown;
  const bool admin = is_admin_role(*role);
  if (!has_parent) return admin ? TombstoneGate::Root : TombstoneGate::StaffWithoutEdge;
  if (admin) return TombstoneGate::RootlessAdmin;
  return std::nullopt;
}

std::expected<void, std::string> recompute_work_order_owner_cache(db::Connection& tx,
                                                                  std::optional<std::int64_t> owner,
                                                                  std::optional<std::int64_t> co,
                                                                  std::int64_t work_order_id) {
  // IS NOT compares NULL as a value, where <> would give NULL and miss a change from or to an
  // empty owner. A row that already holds both values is not written, and matching no row still
  // counts as success.
  auto done = tx.execute(
      "UPDATE match_work_orders\n"
      "            SET owner_matchmaker_id = ?, co_matchmaker_id = ?\n"
      "          WHERE id = ? AND (owner_matchmaker_id IS NOT ? OR co_matchmaker_id IS NOT ?)",
      owner, co, work_order_id, owner, co);
  if (!done) return std::unexpected(fmt::format("重算工单 {} 的归属缓存失败: {}", work_order_id, done.error()));
  return {};
}

namespace {

// The work orders that name the client, as the convergence reads them.
std::expected<std::vector<WorkOrderRow>, std::string> client_work_orders(db::Connection& tx, std::string_view client_uid) {
  auto query_failed = [&](const std::string& error) {
    return std::unexpected(fmt::format("查询客户 {} 的工单失败: {}", client_uid, error));
  };
  // All rows are collected before the caller starts updating, so no read of match_work_orders is
  // still open while its rows change.
  std::vector<WorkOrderRow> rows;
  auto st = tx.prepare(
      "SELECT id, initiator_client_uid, target_client_uid\n"
      "           FROM match_work_orders\n"
      "          WHERE initiator_client_uid = ? OR target_client_uid = ?");
  if (!st) return query_failed(st.error());
  st->bind_all(client_uid, client_uid);
  while (true) {
    auto row = st->step();
    if (!row) return query_failed(row.error());
    if (!*row) break;
    rows.push_back({st->get_int(0), st->get_opt_text(1), st->get_opt_text(2)});
  }
  return rows;
}

// How this device holds the work order's two clients now, its owner cache rewritten from that.
struct Holdings {
  // An empty optional means the client is not held here; a row with an empty owner means it is
  // held without a matchmaker. The fields a and b are empty in both cases, so the tombstone
  // decision needs these two as well.
  std::optional<MemberOwnerRow> initiator;
  std::optional<MemberOwnerRow> target;
  std::optional<std::int64_t> a;  // the initiator's matchmaker, when held with one
  std::optional<std::int64_t> b;  // the target's
};

// The row must name both clients: the uids are dereferenced unchecked, and both callers skip
// incomplete rows first.
std::expected<Holdings, std::string> recompute_from_holdings(db::Connection& tx, const WorkOrderRow& row) {
  auto initiator = lookup_member_owner(tx, *row.initiator);
  if (!initiator) return std::unexpected(initiator.error().message);
  auto target = lookup_member_owner(tx, *row.target);
  if (!target) return std::unexpected(target.error().message);
  auto known = [](const std::optional<MemberOwnerRow>& holding) {
    return holding ? holding->owner : std::optional<std::int64_t>{};
  };
  Holdings out{*initiator, *target, known(*initiator), known(*target)};
  // The initiator's matchmaker takes precedence. Matchmakers 5 and 8 give owner 5 and co 8; 5 and
  // 5 give owner 5 and no co; none and 8 give owner 8 and no co; none at all clears both columns.
  const std::optional<std::int64_t> owner = out.a ? out.a : out.b;
  const std::optional<std::int64_t> co = (out.a && out.b && *out.a != *out.b) ? out.b : std::nullopt;
  if (auto done = recompute_work_order_owner_cache(tx, owner, co, row.id); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

// The result counts the rows examined with both clients named, including those whose cache was
// already right.
std::expected<std::uint64_t, std::string> recompute_client_work_order_owners(db::Connection& tx,
                                                                             std::string_view client_uid) {
  auto rows = client_work_orders(tx, client_uid);
  if (!rows) return std::unexpected(rows.error());
  std::uint64_t seen = 0;
  for (const WorkOrderRow& row : *rows) {
    if (!row.initiator || !row.target) continue;
    if (auto done = recompute_from_holdings(tx, row); !done) return std::unexpected(done.error());
    ++seen;
  }
  return seen;
}

std::expected<WorkOrderConvergence, std::string> tombstone_client_work_orders(db::Connection& tx,
                                                                              std::string_view client_uid,
                                                                              std::int64_t me) {
  auto rows = client_work_orders(tx, client_uid);
  if (!rows) return std::unexpected(rows.error());

  WorkOrderConvergence out;
  // Two layers: the outer optional is empty until the gate has been computed, the inner one is
  // empty when the gate permits tombstones. The answer depends on the account and not on the row,
  // so one computation serves the whole loop.
  std::optional<std::optional<TombstoneGate>> gate;  // computed at the first double loss
  for (const WorkOrderRow& row : *rows) {
    if (!row.initiator || !row.target) {
      // An older row that names only one client: it cannot be judged, and a tombstone cannot be
      // undone, so it is left as it is rather than failing the whole client's event.
      log::warn(kTarget, "[Sync] 工单 {} 缺发起方或对象的客户 uid，跳过归属收敛（不落墓碑）", row.id);
      ++out.skipped;
      continue;
    }
    auto holdings = recompute_from_holdings(tx, row);
    if (!holdings) return std::unexpected(holdings.error());
    const auto& [initiator, target, a, b] = *holdings;

    // A client held without a matchmaker is not proof of loss, so the row gets its cache rewritten
    // and nothing more.
    const bool held_without_owner = (initiator && !initiator->owner) || (target && !target->owner);
    if (held_without_owner) {
      ++out.recomputed_only;
      continue;
    }
    // An empty optional never equals a number. For account 5, matchmakers 5 and none keep the row,
    // while 8 and none count as a double loss even though a client is still on this device.
    if (a == me || b == me) {
      ++out.kept;
      continue;
    }
    if (!gate) gate = check_tombstone_gate(tx, me);
    if (*gate) {
      log::info(kTarget, "[Sync] 工单 {} 双失已成立，但墓碑门不明确（{}）—— 本轮只重算，不清明文", row.id,
                tombstone_gate_name(**gate));
      ++out.recomputed_only;
      continue;
    }
    // The tombstoned_at condition preserves the first tombstone's time and makes a repeated run
    // harmless to it.
    auto tomb = tx.execute(
        "UPDATE match_work_orders\n"
        "            SET tombstoned_at = datetime('now','localtime'),\n"
        "                notes = NULL,\n"
        "                ai_match_score = NULL,\n"
        "                peer_profile_snapshot = NULL,\n"
        "                termination_reason = NULL\n"
        "          WHERE id = ? AND tombstoned_at IS NULL",
        row.id);
    if (!tomb) return std::unexpected(fmt::format("工单 {} 落墓碑失败: {}", row.id, tomb.error()));
    // Must be read before the next statement replaces the count. Zero means the row was already
    // tombstoned; it then enters none of the counters and its progress records are not touched.
    if (tx.changes() == 0) continue;
    // Blanks the text but keeps the records. If this fails, the tombstone above must be rolled
    // back by the caller along with it: left in place, it would make a later run stop at the
    // zero-change test and never reach this wipe.
    auto wipe = tx.execute(
        "UPDATE match_progress_records\n"
        "            SET raw_input_text = NULL,\n"
        "                extracted_progress = NULL,\n"
        "                ai_advice = NULL,\n"
        "                ai_script = NULL\n"
        "          WHERE match_work_order_id = ?",
        row.id);
    if (!wipe) return std::unexpected(fmt::format("工单 {} 的进展明文清空失败: {}", row.id, wipe.error()));
    ++out.tombstoned;
  }
  return out;
}

}  // namespace corvalen::sync
