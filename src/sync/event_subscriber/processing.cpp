#include "sync/event_subscriber/processing.hpp"

#include <map>

#include "sync/appliers/appliers.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "sync/key_directory.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

bool is_member_event(std::string_view type) {
  return type == "member_created" || type == "member_updated" || type == "member_deleted";
}

// Whether the event id is in the ledger of applied events; the database error text otherwise.
std::expected<bool, std::string> already_applied(const db::PoolHandle& pool, const std::string& event_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_int("SELECT 1 FROM applied_sync_events WHERE event_id = ? LIMIT 1", event_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

// One batch's bookkeeping: the counters and the ids to acknowledge, in settling order.
class Settlement {
 public:
  explicit Settlement(std::string_view tag) : tag_(tag) {}

  void skip(const std::string& id) {
    ++summary_.skipped;
    acknowledged_.push_back(id);
  }
  void reject(const std::string& id) {
    ++summary_.rejected;
    acknowledged_.push_back(id);
  }
  void fail() { ++summary_.failed; }
  void await_key() { ++summary_.awaiting_key; }
  void apply(const std::string& id) {
    ++summary_.applied;
    acknowledged_.push_back(id);
  }
  void member(bool settled) { ++(settled ? summary_.member_settled : summary_.member_unsettled); }

  PulledEventsSummary finish(std::size_t envelopes) {
    if (!acknowledged_.empty()) acknowledge_processed_events(tag_, acknowledged_);
    if (summary_.failed > 0)
      log::error(kTarget, "[{}] {} of {} events failed to apply", tag_, summary_.failed, envelopes);
    if (summary_.rejected > 0)
      log::error(kTarget,
                 "[{}] {} of {} events 被终态拒绝（载荷结构上无法应用，或归属关系不成立），已回执丢弃，重发不会改变结果",
                 tag_, summary_.rejected, envelopes);
    return summary_;
  }

 private:
  std::string_view tag_;
  PulledEventsSummary summary_;
  std::vector<std::string> acknowledged_;
};

// Settles an envelope that did not open, by the kind of refusal.
void settle_unopened(Settlement& settle, std::string_view tag, const EncryptedSyncEvent& envelope,
                     const OpenError& error, bool has_previous_key) {
  const std::string& id = envelope.event_id;
  switch (error.kind) {
    case OpenError::Kind::Malformed:
      log::warn(kTarget, "[{}] Invalid hex for event {}: {}. 已回执不再重试", tag, id, error.message);
      settle.reject(id);
      return;
    case OpenError::Kind::BadSignature:
      log::error(kTarget, "[Security] Signature verification FAILED for event {}: {}. Dropping. 已回执不再重试", id,
                 error.message);
      settle.reject(id);
      return;
    case OpenError::Kind::Undecryptable:
      if (!has_previous_key) {
        log::error(kTarget, "[Security] Decryption failed for event {}（本机无上一代私钥可试，留待下一轮）: {}", id,
                   error.message);
        settle.fail();
      } else {
        log::error(kTarget, "[Security] Decryption failed for event {}: {}. 已回执不再重试", id, error.message);
        settle.reject(id);
      }
      return;
    case OpenError::Kind::InvalidEvent:
      log::warn(kTarget, "[{}] Invalid event payload for {}（形状可能来自更新的版本，留待下一轮）: {}", tag, id,
                error.message);
      settle.fail();
      return;
    case OpenError::Kind::SenderMismatch:
      // The opening logged the mismatch with both ids.
      settle.reject(id);
      return;
  }
}

// The gate's verdict on an opened event; true when it may go on.
bool passes_gate(Settlement& settle, const db::PoolHandle& pool, std::int64_t own_id, const SyncEvent& event,
                 const std::string& envelope_id, bool member) {
  GateVerdict verdict = pre_apply_ownership_gate(pool, own_id, event);
  switch (verdict.kind) {
    case GateVerdict::Kind::Pass: return true;
    case GateVerdict::Kind::Reject:
      log::error(kTarget, "[Security] 归属闸拒绝事件 {}，已回执不再重投: {}", event.event_id, verdict.reason);
      settle.reject(envelope_id);
      break;
    case GateVerdict::Kind::Undecidable:
      log::error(kTarget, "[Security] 归属闸无法判定事件 {}（本机查询失败），留待下一轮: {}", event.event_id,
                 verdict.reason);
      settle.fail();
      break;
    case GateVerdict::Kind::NotYet:
      log::warn(kTarget, "[Sync] 归属闸事件 {} 暂不可判（本机归属边尚未就位），留待下一轮: {}", event.event_id,
                verdict.reason);
      settle.fail();
      break;
  }
  if (member) settle.member(false);
  return false;
}

// The conflict rule for member updates and deletions; true when the event goes on to the applier.
bool survives_conflict(Settlement& settle, std::string_view tag, const db::PoolHandle& pool, const SyncEvent& event,
                       const std::string& envelope_id) {
  if (event.event_type != "member_updated" && event.event_type != "member_deleted") return true;
  auto conflict = check_member_conflict(pool, event);
  if (!conflict) return true;
  if (conflict->local_wins) {
    log::info(kTarget, "[{}] Conflict resolved: local wins for event {}", tag, event.event_id);
    log_sync_conflict(tag, pool, *conflict, kLocalWinsConsequence);
    settle.skip(envelope_id);
    settle.member(true);
    return false;
  }
  log::info(kTarget, "[{}] Conflict resolved: incoming wins for event {}", tag, event.event_id);
  log_sync_conflict(tag, pool, *conflict, kIncomingWinsConsequence);
  return true;
}

void settle_applied(Settlement& settle, std::string_view tag, const db::PoolHandle& pool, std::int64_t own_id,
                    const SyncEvent& event, const std::string& envelope_id, bool member) {
  ApplyOutcome outcome = apply_sync_event(pool, event);
  switch (outcome.kind) {
    case ApplyOutcome::Kind::Failed:
      log::error(kTarget, "[{}] Failed to apply event {}: {}", tag, event.event_id, outcome.message);
      settle.fail();
      if (member) settle.member(false);
      return;
    case ApplyOutcome::Kind::Rejected:
      log::error(kTarget, "[{}] 事件 {} 载荷结构上无法应用，已回执不再重试：{}", tag, event.event_id, outcome.message);
      settle.reject(envelope_id);
      if (member) settle.member(false);
      return;
    case ApplyOutcome::Kind::AwaitingKey:
      log::warn(kTarget, "[{}] 事件 {} 等密钥就绪后再应用（不回执、不计失败）：{}", tag, event.event_id,
                outcome.message);
      settle.await_key();
      return;
    case ApplyOutcome::Kind::Applied:
      settle.apply(envelope_id);
      if (member) settle.member(true);
      if (outcome.quarantined)
        log::warn(kTarget, "[{}] 事件 {} 载荷越界，已隔离：照常落库，但不得再分发", tag, event.event_id);
      raise_lamport_clock(pool, own_id, event.lamport_clock);
      return;
  }
}

}  // namespace

void raise_lamport_clock(const db::PoolHandle& pool, std::int64_t own_id, std::int64_t event_clock) {
  auto conn = pool->acquire();
  if (!conn) return;
  // One statement, so that an outbound increment running meanwhile is never overwritten by a
  // value read before it.
  (void)(*conn)->execute(
      "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) VALUES (?, ? + 1, datetime('now')) "
      "ON CONFLICT(matchmaker_id) DO UPDATE SET lamport_clock = MAX(sync_metadata.lamport_clock, ?) + 1, "
      "last_sync_at = excluded.last_sync_at",
      own_id, event_clock, event_clock);
}

std::expected<PulledEventsSummary, std::string> process_pulled_events(const db::PoolHandle& pool, std::int64_t own_id,
                                                                      const std::vector<EncryptedSyncEvent>& envelopes,
                                                                      std::string_view log_tag) {
  log::info(kTarget, "[{}] Processing {} events", log_tag, envelopes.size());
  auto own_keys = load_own_ephemeral_keys(own_id);
  if (!own_keys) return std::unexpected(own_keys.error());

  Settlement settle(log_tag);
  // Each sender's keys, or the reason they could not be had, for the rest of this call.
  std::map<std::int64_t, std::expected<PublicKeySet, std::string>> sender_keys;

  for (const EncryptedSyncEvent& envelope : envelopes) {
    const std::string& id = envelope.event_id;
    auto seen = already_applied(pool, id);
    if (!seen)
      return std::unexpected(
          fmt::format("Idempotency check failed for event {}: Failed to check applied event: {}", id, seen.error()));
    if (*seen) {
      log::debug(kTarget, "[{}] Event {} already applied, skipping", log_tag, id);
      settle.skip(id);
      continue;
    }

    auto keys = sender_keys.find(envelope.sender_id);
    if (keys == sender_keys.end()) {
      keys = sender_keys.emplace(envelope.sender_id, fetch_receiver_public_keys(envelope.sender_id)).first;
      if (!keys->second)
        log::warn(kTarget, "[{}] Failed to fetch sender {} public keys: {}", log_tag, envelope.sender_id,
                  keys->second.error());
    }
    if (!keys->second) {
      log::warn(kTarget, "[{}] 事件 {} 的发送方 {} 公钥暂不可得，留待下一轮", log_tag, id, envelope.sender_id);
      settle.fail();
      continue;
    }

    auto opened = open_received_envelope(*own_keys, own_id, envelope, keys->second->identity_public_key,
                                         keys->second->ephemeral_public_key);
    if (!opened) {
      settle_unopened(settle, log_tag, envelope, opened.error(), own_keys->previous.has_value());
      continue;
    }
    if (opened->with_previous_key)
      log::info(kTarget, "[{}] Event {} 用上一代私钥解开（本机在对方发送之后轮换过）", log_tag, id);
    const SyncEvent& event = opened->event;
    bool member = is_member_event(event.event_type);

    if (!passes_gate(settle, pool, own_id, event, id, member)) continue;
    if (!survives_conflict(settle, log_tag, pool, event, id)) continue;
    settle_applied(settle, log_tag, pool, own_id, event, id, member);
  }
  return settle.finish(envelopes.size());
}

}  // namespace corvalen::sync
