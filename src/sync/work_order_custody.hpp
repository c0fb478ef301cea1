// The convergence of a client's work orders after its custody changed on this device: each work
// order naming the client has its owner cache recomputed from the clients this device holds now,
// and one of which this device holds neither client is turned into a tombstone (plaintext notes,
// score, peer snapshot, free-text reason and its progress texts destroyed). The destruction cannot
// be undone, so it happens only behind the tombstone gate: a staff account whose own parent edge
// is established. Runs on the caller's open transaction; blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace corvalen::sync {

struct WorkOrderConvergence {
  std::uint64_t kept = 0;             // still held through a client of this account
  std::uint64_t tombstoned = 0;       // turned into tombstones by this run
  std::uint64_t recomputed_only = 0;  // owner cache only (a client held without owner, or the gate not clear)
  std::uint64_t skipped = 0;          // rows missing a client uid: left alone with a warning
  bool operator==(const WorkOrderConvergence&) const = default;
};

// Why the tombstone gate is not clear.
enum class TombstoneGate { Root, RootlessAdmin, StaffWithoutEdge, EdgeUnknown, RoleUnknown };
std::string_view tombstone_gate_name(TombstoneGate gate);

// None when clear (a parent edge and not an administrator). Never fails.
std::optional<TombstoneGate> check_tombstone_gate(db::Connection& tx, std::int64_t me);

// Error "重算工单 {} 的归属缓存失败: {}".
std::expected<void, std::string> recompute_work_order_owner_cache(db::Connection& tx,
                                                                  std::optional<std::int64_t> owner,
                                                                  std::optional<std::int64_t> co,
                                                                  std::int64_t work_order_id);

// Only the owner cache of every work order naming the client, recomputed from the clients this
// device holds now: what a custody change made on this device itself (the administrator's
// transfer) needs, where nothing is lost and no tombstone is due. The number of work orders
// recomputed (a row missing a client uid is left alone); the errors of the convergence below.
std::expected<std::uint64_t, std::string> recompute_client_work_order_owners(db::Connection& tx,
                                                                             std::string_view client_uid);

// Errors: "查询客户 {} 的工单失败: {}", "查询客户 {} 失败: {}", "重算工单 {} 的归属缓存失败: {}",
// "工单 {} 落墓碑失败: {}", "工单 {} 的进展明文清空失败: {}". Nothing is rolled back here.
std::expected<WorkOrderConvergence, std::string> tombstone_client_work_orders(db::Connection& tx,
                                                                              std::string_view client_uid,
                                                                              std::int64_t me);

}  // namespace corvalen::sync
