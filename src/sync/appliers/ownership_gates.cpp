/*
 * Decides whether a received sync event may be applied, by comparing the accounts and clients it
 * names with the local database. The gate reads the parent edges of this account and of the
 * sender, picks a rule by the event type's scope, and the rule returns a verdict. Reject means
 * that the local data contradicts the event, NotYet that rows needed for the decision are still
 * absent, Undecidable that a lookup failed. ensure_owner_matches is a separate check on a
 * connection the caller passes in, and it answers with an ApplyOutcome instead of a verdict.
 */
#include "sync/appliers/ownership_gates.hpp"

#include <vector>

#include <fmt/format.h>

#include "sync/appliers/shared.hpp"
#include "sync/custody.hpp"
#include "sync/work_order_payload.hpp"

namespace corvalen::sync {

namespace {

GateVerdict verdict(GateVerdict::Kind kind, std::string reason) { return {kind, std::move(reason)}; }

// Unset and Absent both print as "None" here; ParentEdge::debug_text keeps them apart.
std::string parent_debug(const ParentEdge& edge) {
  return edge.state == ParentEdge::State::Known ? fmt::format("Some({})", edge.parent) : std::string("None");
}

// An edge in either direction is enough, since these events are not tied to a client. Without one,
// the answer depends on whether both parents are known; a row with a NULL parent counts as
// unknown, just like an absent row.
GateVerdict key_rule(const SyncEvent& event, std::int64_t own_id, const ParentEdge& own, const ParentEdge& sender,
                     bool has_edge) {
  if (has_edge) return GateVerdict::pass();
  // A row this device does not have yet (a new device before its team rows) is "not yet".
  if (own.state != ParentEdge::State::Known || sender.state != ParentEdge::State::Known) {
    return verdict(GateVerdict::Kind::NotYet, fmt::format("{} {} 到达时归属边尚未回填 (self={} sender={})", event.event_type,
                                                          event.event_id, own_id, event.sender_id));
  }
  // Both parents are known and neither is the other account, as with two siblings: self 3 and
  // sender 4, both under 1, end here.
  return verdict(GateVerdict::Kind::Reject,
                 fmt::format("{} from unrelated sender: self={} sender={}", event.event_type, own_id, event.sender_id));
}

// Accepts a notice that a client was taken from this account. Custody changes come down the tree
// only, so the rule looks at this account's own parent and ignores has_edge, which would also
// admit a subordinate as sender.
GateVerdict custody_rule(const db::PoolHandle& pool, const SyncEvent& event, std::int64_t own_id,
                         const ParentEdge& own) {
  if (own.state != ParentEdge::State::Known) {
    return verdict(GateVerdict::Kind::NotYet, fmt::format("托管变更通知 {} 到达时本机归属边尚未就位: self={} self_edge={}",
                                                          event.event_id, own_id, own.debug_text()));
  }
  if (own.parent != event.sender_id) {
    return verdict(GateVerdict::Kind::Reject,
                   fmt::format("托管变更通知 {} 只能由上级发出: self={} sender={} self_parent={}", event.event_id, own_id,
                               event.sender_id, own.parent));
  }
  auto uid = json_str_field_with_empty(event.data, "client_uid");
  // Rejected rather than NotYet, because rows that arrive later cannot supply a field the event
  // lacks.
  if (!uid || uid->empty()) {
    return verdict(GateVerdict::Kind::Reject,
                   fmt::format("托管变更通知 {} 缺 client_uid：无法定位本机客户", event.event_id));
  }
  auto owner = lookup_client_owner(pool, *uid);
  if (!owner) {
    return verdict(GateVerdict::Kind::Undecidable, fmt::format("查询客户 {} 的本机归属失败: {}", *uid, owner.error()));
  }
  switch (owner->kind) {
    case ClientOwner::Kind::NoRow:
      return verdict(GateVerdict::Kind::NotYet,
                     fmt::format("托管变更通知 {} 到达时客户 {} 尚未在本机落地", event.event_id, *uid));
    case ClientOwner::Kind::Owner:
      // This account is still the recorded holder, so the loss remains to be carried out.
      if (owner->owner == own_id) return GateVerdict::pass();
      // The superior's record of the client named its new holder here first: the notice, from
      // that same superior, settles the rest of the loss.
      if (json_i64_field(event.data, "new_matchmaker_id") == std::optional<std::int64_t>(owner->owner))
        return GateVerdict::pass();
      // An owner that is neither this account nor the named new holder is refused in the same way
      // as a client without an owner.
      [[fallthrough]];
    case ClientOwner::Kind::NoOwner: break;
  }
  // Only for the message: a client row without an owner is shown through the empty optional.
  const std::optional<std::int64_t> local =
      owner->kind == ClientOwner::Kind::Owner ? std::optional<std::int64_t>(owner->owner) : std::nullopt;
  return verdict(GateVerdict::Kind::Reject,
                 fmt::format("本机不是客户 {} 的持有者（本机归属={}，本机={}），无权执行失去收敛", *uid,
                             owner_debug_text(local), own_id));
}

// Whether the sender held one of the work order's clients in the custody generation its change
// names for that client (the held-generation keys), by the custody changes kept here: a change the
// sender made before it was told that the client had moved on, taken as one made while it held
// the client. A side without the key, or a generation in which another account held the client, is
// no evidence; nor is a generation this device has no later change of (the current holder's).
std::expected<bool, std::string> held_when_made(const db::PoolHandle& pool, const SyncEvent& event,
                                                const WorkOrderAnchors& anchors) {
  // The second members are references into the anchors, which the caller keeps alive for the whole
  // call.
  const std::pair<std::string_view, const std::string&> sides[] = {
      {kInitiatorHeldGenerationKey, anchors.initiator_client_uid}, {kTargetHeldGenerationKey, anchors.target_client_uid}};
  for (const auto& [key, client_uid] : sides) {
    const auto generation = json_i64_field(event.data, key);
    if (!generation || *generation < 0) continue;
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    auto holder = custody_holder_in_generation(**conn, client_uid, *generation);
    if (!holder) return std::unexpected(holder.error());
    // One matching side suffices. An empty holder never equals the sender, so a generation without
    // a known holder moves on to the next side.
    if (*holder == std::optional<std::int64_t>(event.sender_id)) return true;
  }
  return false;
}

// Recomputes from local rows who holds the two clients of the work order and requires the
// subordinate end of the edge to be among them. The order of the checks matters: the edge first,
// then the anchors, the current holders, the earlier holders, and only then the choice between
// NotYet and Reject.
GateVerdict work_order_rule(const db::PoolHandle& pool, const SyncEvent& event, std::int64_t own_id,
                            const ParentEdge& own, const ParentEdge& sender, bool has_edge) {
  if (!has_edge) {
    if (own.state != ParentEdge::State::Known || sender.state != ParentEdge::State::Known) {
      return verdict(GateVerdict::Kind::NotYet, fmt::format("工单事件 {} 到达时归属边尚未就位: self={} sender={}",
                                                            event.event_id, own_id, event.sender_id));
    }
    return verdict(GateVerdict::Kind::Reject, fmt::format("工单事件 {} 的发送方与本机没有归属边: self={} sender={}",
                                                          event.event_id, own_id, event.sender_id));
  }
  auto anchors = resolve_work_order_anchors(pool, event);
  if (!anchors) {
    // Each kind of anchor failure has its own verdict, so a malformed event is refused while one
    // that came too early can still pass later.
    switch (anchors.error().kind) {
      case AnchorFailure::Kind::Structural: return verdict(GateVerdict::Kind::Reject, anchors.error().text);
      case AnchorFailure::Kind::NotYet: return verdict(GateVerdict::Kind::NotYet, anchors.error().text);
      case AnchorFailure::Kind::Undecidable: return verdict(GateVerdict::Kind::Undecidable, anchors.error().text);
    }
  }
  std::vector<std::int64_t> holders;
  std::size_t missing = 0;
  // A client without a row and a row without an owner both count as missing, since neither tells
  // who the holder is.
  for (const std::string& uid : {anchors->initiator_client_uid, anchors->target_client_uid}) {
    auto owner = lookup_client_owner(pool, uid);
    if (!owner) {
      return verdict(GateVerdict::Kind::Undecidable, fmt::format("重算工单 {} 的持有人集合时查询客户 {} 失败: {}",
                                                                 event.event_id, uid, owner.error()));
    }
    if (owner->kind == ClientOwner::Kind::Owner) {
      holders.push_back(owner->owner);
    } else {
      ++missing;
    }
  }
  // has_edge holds here, so if the sender is not below this account, this account is below the
  // sender. The required holder is the lower end either way: self 1 with sender 3 below it
  // requires 3, and self 3 with sender 1 above it also requires 3.
  const bool sender_below = sender.names(own_id);
  const std::int64_t required = sender_below ? event.sender_id : own_id;
  for (std::int64_t holder : holders) {
    if (holder == required) return GateVerdict::pass();
  }
  // Earlier custody counts only for a sender below this account. It is tried before the missing
  // count, so a proven past holder passes even when a client is absent here.
  if (sender_below) {
    auto held = held_when_made(pool, event, *anchors);
    if (!held) {
      return verdict(GateVerdict::Kind::Undecidable,
                     fmt::format("工单事件 {} 的发送方持有世代查不到: {}", event.event_id, held.error()));
    }
    if (*held) return GateVerdict::pass();
  }
  // A missing client may yet turn out to belong to the required account, so Reject is given only
  // once both holders are known.
  if (missing > 0) {
    return verdict(GateVerdict::Kind::NotYet,
                   fmt::format("工单事件 {} 到达时其引用的客户尚未全部在本机落地（缺 {} 位），持有人集合无法重算",
                               event.event_id, missing));
  }
  return verdict(GateVerdict::Kind::Reject,
                 fmt::format("工单事件 {} 不成立：本机重算的持有人集合 [{}] 不含{} {}（self={} sender={}）", event.event_id,
                             fmt::join(holders, ", "), sender_below ? "发送方" : "本机", required, own_id,
                             event.sender_id));
}

// The claimed owner must be the lower end of the edge: this account when the sender is its parent,
// or the sender when this account is the sender's parent. With self 5 under sender 2, a claim of 5
// passes and a claim of 7 is rejected.
GateVerdict client_rule(const SyncEvent& event, std::int64_t own_id, const ParentEdge& own, const ParentEdge& sender) {
  const auto claim = payload_owner_claim(event.data);
  if (claim) {
    if (*claim == own_id && own.names(event.sender_id)) return GateVerdict::pass();
    if (*claim == event.sender_id && sender.names(own_id)) return GateVerdict::pass();
    // The two NotYet cases apply only if the edge that would confirm the claim is unknown. A known
    // parent that differs, a third account as owner or no claim at all falls through to Reject.
    if (*claim == own_id && own.state != ParentEdge::State::Known) {
      return verdict(GateVerdict::Kind::NotYet, fmt::format("下行事件 {} 到达时本机归属边尚未就位: self={} self_edge={}",
                                                            event.event_id, own_id, own.debug_text()));
    }
    if (*claim == event.sender_id && sender.state != ParentEdge::State::Known) {
      return verdict(GateVerdict::Kind::NotYet, fmt::format("上行事件 {} 到达时发送方归属边尚未回填: self={} sender={}",
                                                            event.event_id, own_id, event.sender_id));
    }
  }
  return verdict(GateVerdict::Kind::Reject,
                 fmt::format("self={} sender={} member_owner={} self_parent={} sender_parent={}", own_id,
                             event.sender_id, owner_debug_text(claim), parent_debug(own), parent_debug(sender)));
}

}  // namespace

// Three results must be told apart by the caller: a row id, an empty optional when the client has
// no row, and an error. A row without an owner equals no claimed owner and is rejected.
std::expected<std::optional<std::int64_t>, ApplyOutcome> ensure_owner_matches(db::Connection& tx,
                                                                              std::string_view client_uid,
                                                                              std::string_view label,
                                                                              std::int64_t claimed_owner) {
  auto row = lookup_member_owner(tx, client_uid);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  if ((*row)->owner == claimed_owner) return std::optional<std::int64_t>((*row)->id);
  return std::unexpected(ApplyOutcome::rejected(
      fmt::format("[Security] {} 声称客户 {} 属于 {}，而本机这一行属于 {} —— 拒绝应用", label, client_uid,
                  claimed_owner, owner_debug_text((*row)->owner))));
}

std::string ParentEdge::debug_text() const {
  switch (state) {
    case State::Known: return fmt::format("Known({})", parent);
    case State::Unset: return "Unset";
    case State::Absent: return "Absent";
  }
  // Reached only for a value outside the enumerators; it gives every path a return.
  return "Absent";
}

std::expected<ParentEdge, std::string> read_parent_edge(db::Connection& conn, std::int64_t matchmaker_id) {
  auto st = conn.prepare("SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, matchmaker_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return ParentEdge{};
  // NULL is tested before the value is read, so that a missing parent cannot pass for an account
  // id.
  if (st->is_null(0)) return ParentEdge{ParentEdge::State::Unset, 0};
  return ParentEdge{ParentEdge::State::Known, st->get_int(0)};
}

std::expected<ParentEdge, std::string> read_parent_edge(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return read_parent_edge(**conn, matchmaker_id);
}

GateVerdict pre_apply_ownership_gate(const db::PoolHandle& pool, std::int64_t own_id, const SyncEvent& event) {
  auto own = read_parent_edge(pool, own_id);
  if (!own) {
    return verdict(GateVerdict::Kind::Undecidable, fmt::format("查询本机上级失败 (self={}): {}", own_id, own.error()));
  }
  // A sender without a row is not an error: its edge comes back as Absent, and the rules decide
  // what that means.
  auto sender = read_parent_edge(pool, event.sender_id);
  if (!sender) {
    return verdict(GateVerdict::Kind::Undecidable,
                   fmt::format("查询发送方上级失败 (sender={}): {}", event.sender_id, sender.error()));
  }
  const bool has_edge = own->names(event.sender_id) || sender->names(own_id);
  const auto info = lookup_sync_event_type(event.event_type);
  // An event type that the lookup does not know gets the client rule, which passes nothing without
  // a matching owner claim and edge.
  const EventScope scope = info ? info->scope : EventScope::Client;
  switch (scope) {
    case EventScope::Key:
    case EventScope::Peer: return key_rule(event, own_id, *own, *sender, has_edge);
    case EventScope::Custody: return custody_rule(pool, event, own_id, *own);
    case EventScope::WorkOrder: return work_order_rule(pool, event, own_id, *own, *sender, has_edge);
    case EventScope::Client: break;
  }
  return client_rule(event, own_id, *own, *sender);
}

}  // namespace corvalen::sync
