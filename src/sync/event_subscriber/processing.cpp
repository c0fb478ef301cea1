/*
 * Decides what becomes of each sealed envelope and carries that decision out, for envelopes fresh
 * from the relay and for held ones tried again. Both entry points load this device's keys once,
 * then pass the envelopes one by one through a Pipeline, which checks, opens and applies and
 * returns a Verdict, and a Settlement, which holds, records, releases or queues an acknowledgement
 * accordingly. The Verdict is the sole link between the two, so its kind must match the fields
 * filled in beside it. Acknowledgements go out together in the final step, after the holding-store
 * writes they depend on.
 */
#include "sync/event_subscriber/processing.hpp"

#include <limits>
#include <map>

#include "sync/appliers/appliers.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_subscriber/holding_store.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_pins.hpp"
#include "sync/payload_budget.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

// Member events are the ones for which a verdict also reports settled or unsettled. The conflict
// check further down covers a narrower set, since it leaves out member_created.
bool is_member_event(std::string_view type) {
  return type == "member_created" || type == "member_updated" || type == "member_deleted";
}

// Whether the event id is in the ledger of applied events; the database error text otherwise.
std::expected<bool, std::string> already_applied(const db::PoolHandle& pool, const std::string& event_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_int("SELECT 1 FROM applied_sync_events WHERE event_id = ? LIMIT 1", event_id);
  if (!row) return std::unexpected(row.error());
  // Three outcomes stay apart: a row means applied, no row means not applied, and a failed query
  // has already returned as an error, so a database fault is not taken for a new event.
  return row->has_value();
}

std::expected<std::int64_t, std::string> own_clock(const db::PoolHandle& pool, std::int64_t own_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto clock = (*conn)->query_int("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = ?", own_id);
  if (!clock) return std::unexpected(clock.error());
  // A device without a metadata row yet counts as clock 0, so the bound on incoming clocks then
  // starts from zero.
  return clock->value_or(0);
}

// What became of one envelope.
struct Verdict {
  // The kind decides both the counter and the handling: the last three kinds go to the holding
  // store, Rejected goes to the refusal ledger, and Skipped and Applied need no record from the
  // Settlement.
  enum class Kind {
    Skipped,      // applied before, a replay, or a member event that lost to the local version
    Applied,
    Rejected,     // refused for good
    Failed,       // cannot be processed now: held as a failure
    AwaitingKey,  // the applier waits for a field key: held
    Waiting,      // the sender's rows, keys or verified key are not in place: held
  };
  // Skipped has to stay the default, because skipped() returns a value-initialised Verdict.
  Kind kind = Kind::Skipped;
  HoldReason hold = HoldReason::LocalFailure;  // Failed, AwaitingKey, Waiting
  std::string code;                            // Rejected: the reason kept in the refusal ledger
  std::string detail;
  std::optional<std::string> plaintext_id;
  // Three states: true and false each raise one member counter, none raises neither. Replays,
  // clock refusals and failed duplicate checks leave it none even for a member event.
  std::optional<bool> member_settled;  // member events, once opened (not for AwaitingKey)
  std::string waiting_client_uid;      // held for the client's row to change holder

  // The Settlement asks this to choose between holding and finishing an envelope. A new kind that
  // should be kept for a retry must be added here, or its envelope would be treated as done.
  bool held() const { return kind == Kind::Failed || kind == Kind::AwaitingKey || kind == Kind::Waiting; }
};

Verdict skipped() { return {}; }
Verdict rejected(std::string code, std::string detail) {
  Verdict v;
  v.kind = Verdict::Kind::Rejected;
  v.code = std::move(code);
  v.detail = std::move(detail);
  return v;
}
// Pass only Failed, AwaitingKey or Waiting as the kind. With another kind the verdict's own held()
// is false and the reason given here is ignored.
Verdict held(Verdict::Kind kind, HoldReason reason, std::string detail) {
  Verdict v;
  v.kind = kind;
  v.hold = reason;
  v.detail = std::move(detail);
  return v;
}

// The steps of one envelope, with what they keep for the rest of a call: the own keys and each
// sender's directory keys and pin.
class Pipeline {
 public:
  // `retrying`: the envelopes are held ones tried again, whose failure was logged when they were held.
  Pipeline(const db::PoolHandle& pool, std::int64_t own_id, std::string_view tag, OwnEphemeralKeys keys,
           bool retrying = false)
      : pool_(pool), own_id_(own_id), tag_(tag), own_keys_(std::move(keys)), retrying_(retrying) {}

  // The verdict, or the text of a failure that aborts the call.
  std::expected<Verdict, std::string> settle(const EncryptedSyncEvent& envelope) {
    // The checks run from cheap to costly: ledger lookup, size, sender keys, verified key, and
    // only then the cryptographic opening. The pin comparison must come before the opening, so
    // that a changed identity key is not used to accept a signature.
    const std::string& id = envelope.event_id;
    auto seen = already_applied(pool_, id);
    // A failed ledger read here ends the whole call, while later local failures hold just the one
    // envelope.
    if (!seen)
      return std::unexpected(
          fmt::format("Idempotency check failed for event {}: Failed to check applied event: {}", id, seen.error()));
    // The skip still leads to an acknowledgement in fresh(), or to a release in retried(), so an
    // envelope served twice does not keep coming back.
    if (*seen) {
      log::debug(kTarget, "[{}] Event {} already applied, skipping", tag_, id);
      return skipped();
    }

    // The sender's budget holds on receipt too: nothing larger is opened.
    const std::size_t blob_bytes = envelope.encrypted_payload.size() / 2;
    // The payload is hex text, two characters to a byte, so 2,000 characters count as 1,000 bytes.
    // The limit allows for the envelope's own overhead on top of the payload budget; a blob
    // exactly at the limit passes.
    if (blob_bytes > kPayloadBudget + kEnvelopeOverhead) {
      log::error(kTarget, "[Security] 事件 {} 的密文 {} 字节超出发送方的载荷上限 {} 字节，已回执不再重试", id,
                 blob_bytes, kPayloadBudget + kEnvelopeOverhead);
      return rejected("over_budget", fmt::format("载荷超出上限: {} 字节", blob_bytes));
    }

    // A reference into the per-call cache, not a copy. It stays valid while other senders are
    // added, because std::map does not move its elements on insertion.
    const auto& keys = sender_keys(envelope.sender_id);
    if (!keys) {
      log::warn(kTarget, "[{}] 事件 {} 的发送方 {} 公钥暂不可得，移入本机暂存待重试", tag_, id, envelope.sender_id);
      return held(Verdict::Kind::Waiting, HoldReason::SenderKeysMissing,
                  fmt::format("Failed to fetch sender {} public keys: {}", envelope.sender_id, keys.error()));
    }
    const auto& pin = sender_pin(envelope.sender_id);
    if (!pin) return held(Verdict::Kind::Failed, HoldReason::LocalFailure, "读取核验过的公钥失败: " + pin.error());
    // No pin means there is no verified key to compare with, and the envelope goes on. A mismatch
    // is held rather than refused, so the event is still there if the keys agree on a later try.
    if (*pin && **pin != crypto::hex_encode(keys->identity_public_key)) {
      log::error(kTarget, "[Security] 发送方 {} 的身份公钥与本机核验过的不一致（{}），事件 {} 暂存不应用",
                 envelope.sender_id, kKeyChangedText, id);
      return held(Verdict::Kind::Waiting, HoldReason::KeyChanged,
                  fmt::format("{}: matchmaker {}", kKeyChangedText, envelope.sender_id));
    }

    auto opened = open_received_envelope(own_keys_, own_id_, envelope, keys->identity_public_key,
                                         keys->ephemeral_public_key);
    // From here the outcome depends on why the opening failed: unopened() sorts the errors into
    // those worth a retry and those refused for good.
    if (!opened) return unopened(envelope, opened.error());
    if (opened->with_previous_key)
      log::info(kTarget, "[{}] Event {} 用上一代私钥解开（本机在对方发送之后轮换过）", tag_, id);
    return settle_opened(opened->event, id);
  }

 private:
  // Failures are cached like successes. If 50 envelopes of one sender arrive while its keys cannot
  // be fetched, there is one request and one fetch warning, and all that reach this step in the
  // call are held with the same error.
  const std::expected<PublicKeySet, std::string>& sender_keys(std::int64_t sender) {
    auto keys = keys_.find(sender);
    if (keys == keys_.end()) {
      keys = keys_.emplace(sender, fetch_receiver_public_keys(sender)).first;
      if (!keys->second)
        log::warn(kTarget, "[{}] Failed to fetch sender {} public keys: {}", tag_, sender, keys->second.error());
    }
    return keys->second;
  }

  // A pin is read once per sender and call, so a change to it made meanwhile takes effect with the
  // next call. A failed read is cached too.
  const std::expected<std::optional<std::string>, std::string>& sender_pin(std::int64_t sender) {
    auto pin = pins_.find(sender);
    if (pin == pins_.end()) pin = pins_.emplace(sender, pinned_identity_key(pool_, sender)).first;
    return pin->second;
  }

  // Only Undecryptable and InvalidEvent are held, since another key or another build may still
  // read them. The other errors lie in the envelope itself, and trying the same bytes again would
  // not help.
  Verdict unopened(const EncryptedSyncEvent& envelope, const OpenError& error) {
    const std::string& id = envelope.event_id;
    switch (error.kind) {
      case OpenError::Kind::Malformed:
        log::warn(kTarget, "[{}] Invalid hex payload for event {}: {}. 已回执不再重试", tag_, id, error.message);
        return rejected("invalid_hex", error.message);
      case OpenError::Kind::MalformedSignature:
        log::warn(kTarget, "[{}] Invalid hex signature for event {}: {}. 已回执不再重试", tag_, id, error.message);
        return rejected("invalid_hex", error.message);
      case OpenError::Kind::SignatureError:
        log::error(kTarget, "[Security] Signature check error for event {}: {}. 已回执不再重试", id, error.message);
        return rejected("bad_signature", error.message);
      case OpenError::Kind::BadSignature:
        log::error(kTarget, "[Security] Signature verification FAILED for event {}. Dropping. 已回执不再重试", id);
        return rejected("bad_signature", error.message);
      case OpenError::Kind::Undecryptable:
        // Kept, counted and retried: a key announced later may still open it. One line when it is
        // held; a retry that still finds no key adds none.
        if (retrying_) {
          log::debug(kTarget, "[{}] 暂存事件 {} 仍无密钥可解: {}", tag_, id, error.message);
        } else {
          log::error(kTarget, "[Security] Decryption failed for event {}（{}）: {}. 移入本机暂存", id,
                     own_keys_.previous ? "当前与上一代私钥都打不开" : "本机无上一代私钥可试", error.message);
        }
        return held(Verdict::Kind::Failed, HoldReason::Undecryptable, "Decryption failed: " + error.message);
      case OpenError::Kind::InvalidEvent:
        log::warn(kTarget, "[{}] Invalid event payload for {}（形状可能来自更新的版本，移入本机暂存，换版本后重试）: {}",
                  tag_, id, error.message);
        return held(Verdict::Kind::Failed, HoldReason::Unreadable, "Invalid event payload: " + error.message);
      case OpenError::Kind::TooDeep:
        // No later version reads it either: refused for good, not kept for a retry.
        log::warn(kTarget, "[{}] Event {} 的负载嵌套过深: {}. 已回执不再重试", tag_, id, error.message);
        return rejected("too_deep", error.message);
      case OpenError::Kind::SenderMismatch:
        // The opening logged the mismatch with both ids.
        return rejected("sender_mismatch", error.message);
    }
    // Reached only for a kind without a case above. It refuses for good, so a new kind of error
    // that could clear later needs its own case.
    return rejected("unopenable", error.message);
  }

  // Sets the signed id in one place for every way out of settle_event(). The holding store needs
  // it to recognise a replay under another envelope id; verdicts reached before the opening carry
  // none.
  Verdict settle_opened(const SyncEvent& event, const std::string& envelope_id) {
    Verdict out = settle_event(event, envelope_id);
    out.plaintext_id = event.event_id;
    return out;
  }

  // The clock bound: an incoming value that far ahead of this device's (or near the largest
  // value) would carry every later event of the team to the limit.
  std::optional<Verdict> clock_refusal(const SyncEvent& event) {
    // Read afresh for each event, because every applied event may have raised the stored clock.
    auto stored = own_clock(pool_, own_id_);
    if (!stored) return held(Verdict::Kind::Failed, HoldReason::LocalFailure, "读取本机时钟失败: " + stored.error());
    // Comparing against the ceiling less the lead avoids forming a sum beyond the ceiling. For
    // illustration, with a stored clock of 100 and a lead of 1,000 the limit is 1,100: an event at
    // 1,100 passes, one at 1,101 is refused. Close to the ceiling, the ceiling itself is the
    // limit.
    const std::int64_t limit =
        *stored > kLamportClockCeiling - kLamportClockMaxLead ? kLamportClockCeiling : *stored + kLamportClockMaxLead;
    if (event.lamport_clock <= std::min(limit, kLamportClockCeiling)) return std::nullopt;
    log::error(kTarget, "[Security] 事件 {} 的 Lamport 时钟 {} 越界（本机 {}，最多领先 {}），已回执不再重试",
               event.event_id, event.lamport_clock, *stored, kLamportClockMaxLead);
    return rejected("clock_out_of_bounds",
                    fmt::format("lamport_clock {} out of bounds (local {})", event.lamport_clock, *stored));
  }

  Verdict settle_event(const SyncEvent& event, const std::string& envelope_id) {
    const bool member = is_member_event(event.event_type);
    // Marks the verdict for member events and returns others unchanged. True means that nothing
    // remains to be done for the member, either because the event was applied or because the local
    // version won.
    auto with_member = [&](Verdict v, bool settled) {
      if (member) v.member_settled = settled;
      return v;
    };

    // A replay under a new envelope id is recognised by the signed event id.
    if (event.event_id != envelope_id) {
      // When both ids are equal, settle() has already looked this id up. Here the signed id is a
      // different one and needs its own lookup.
      auto seen = already_applied(pool_, event.event_id);
      if (!seen) return held(Verdict::Kind::Failed, HoldReason::LocalFailure, "幂等检查失败: " + seen.error());
      // An id found in the ledger makes the second query unnecessary. The envelope's own id is
      // passed so that it is left out of the search: a held envelope being retried would otherwise
      // find itself, count as a replay and be released without being applied.
      auto waiting = *seen ? std::expected<bool, std::string>(false)
                           : plaintext_event_is_held(pool_, event.event_id, envelope_id);
      if (!waiting) return held(Verdict::Kind::Failed, HoldReason::LocalFailure, "幂等检查失败: " + waiting.error());
      if (*seen || *waiting) {
        log::info(kTarget, "[{}] 事件 {} 以新的信封号 {} 重放，跳过", tag_, event.event_id, envelope_id);
        return skipped();
      }
    }
    // Comes before the gate and the applier, so an event with a clock out of bounds changes no
    // data and cannot reach raise_lamport_clock().
    if (auto refused = clock_refusal(event)) return *refused;

    // Ownership is decided before the conflict check, so an event its sender had no right to send
    // does not get compared with the local version.
    GateVerdict verdict = pre_apply_ownership_gate(pool_, own_id_, event);
    switch (verdict.kind) {
      case GateVerdict::Kind::Pass: break;
      case GateVerdict::Kind::Reject:
        log::error(kTarget, "[Security] 归属闸拒绝事件 {}，已回执不再重投: {}", event.event_id, verdict.reason);
        return with_member(rejected("ownership", verdict.reason), false);
      // Undecidable and NotYet both end in a hold but count differently: a failed local query is a
      // failure and becomes the summary's last failure text, while rows that have not arrived yet
      // are merely waiting.
      case GateVerdict::Kind::Undecidable:
        log::error(kTarget, "[Security] 归属闸无法判定事件 {}（本机查询失败），移入本机暂存待重试: {}", event.event_id,
                   verdict.reason);
        return with_member(held(Verdict::Kind::Failed, HoldReason::LocalFailure, verdict.reason), false);
      case GateVerdict::Kind::NotYet:
        log::warn(kTarget, "[Sync] 归属闸事件 {} 暂不可判（本机归属边尚未就位），移入本机暂存待重试: {}",
                  event.event_id, verdict.reason);
        return with_member(held(Verdict::Kind::Waiting, HoldReason::NotYet, verdict.reason), false);
    }

    if (event.event_type == "member_updated" || event.event_type == "member_deleted") {
      // No conflict, or one the incoming event wins, falls through to the applier. If the local
      // version wins, the event ends here: nothing is applied and the clock is not raised.
      if (auto conflict = check_member_conflict(pool_, event)) {
        if (conflict->local_wins) {
          log::info(kTarget, "[{}] Conflict resolved: local wins for event {}", tag_, event.event_id);
          log_sync_conflict(tag_, pool_, *conflict, kLocalWinsConsequence);
          return with_member(skipped(), true);
        }
        log::info(kTarget, "[{}] Conflict resolved: incoming wins for event {}", tag_, event.event_id);
        log_sync_conflict(tag_, pool_, *conflict, kIncomingWinsConsequence);
      }
    }

    // Each outcome but Applied returns from the switch, so the code after it runs for applied
    // events alone.
    ApplyOutcome outcome = apply_sync_event(pool_, event);
    switch (outcome.kind) {
      case ApplyOutcome::Kind::Failed:
        log::error(kTarget, "[{}] Failed to apply event {}: {}", tag_, event.event_id, outcome.message);
        return with_member(held(Verdict::Kind::Failed, HoldReason::LocalFailure, outcome.message), false);
      case ApplyOutcome::Kind::Rejected:
        log::error(kTarget, "[{}] 事件 {} 载荷结构上无法应用，已回执不再重试：{}", tag_, event.event_id,
                   outcome.message);
        return with_member(rejected("not_applicable", outcome.message), false);
      case ApplyOutcome::Kind::AwaitingKey:
        log::warn(kTarget, "[{}] 事件 {} 等密钥就绪后再应用（移入本机暂存，不计失败）：{}", tag_, event.event_id,
                  outcome.message);
        // Returned without with_member(), so a member event that waits for a key moves neither
        // member counter.
        return held(Verdict::Kind::AwaitingKey, HoldReason::AwaitingKey, outcome.message);
      case ApplyOutcome::Kind::AwaitingCustody: {
        if (retrying_) {
          log::debug(kTarget, "[{}] 暂存事件 {} 仍不能应用（客户 {} 的持有人未变）", tag_, event.event_id,
                     outcome.client_uid);
        } else {
          log::warn(kTarget, "[{}] 事件 {} 与本机客户 {} 的持有人不符，移入本机暂存，持有人变更后再试：{}", tag_,
                    event.event_id, outcome.client_uid, outcome.message);
        }
        Verdict waiting = held(Verdict::Kind::Waiting, HoldReason::AwaitingCustody, outcome.message);
        // The holding store keeps this uid with the client's present holder, and offers the
        // envelope for a retry once the row names another one. Without it there would be no row to
        // watch.
        waiting.waiting_client_uid = outcome.client_uid;
        return with_member(std::move(waiting), false);
      }
      case ApplyOutcome::Kind::Applied: break;
    }
    // Quarantine does not change the verdict: the event still counts as applied and still raises
    // the clock.
    if (outcome.quarantined)
      log::warn(kTarget, "[{}] 事件 {} 载荷越界，已隔离：照常落库，但不得再分发", tag_, event.event_id);
    // Raised only after a successful apply; held, skipped and refused events leave the clock
    // alone. A failure to raise it is not reported and does not undo the verdict.
    raise_lamport_clock(pool_, own_id_, event.lamport_clock);
    Verdict applied;
    applied.kind = Verdict::Kind::Applied;
    return with_member(applied, true);
  }

  // The pool is a reference and the tag a view, so a Pipeline must not outlive the arguments of
  // the call that built it.
  const db::PoolHandle& pool_;
  std::int64_t own_id_;
  std::string_view tag_;
  OwnEphemeralKeys own_keys_;
  bool retrying_ = false;
  // Both caches last for one call. sender_keys() and sender_pin() hand out references into them,
  // so a replacement container must also keep its elements in place on insertion.
  std::map<std::int64_t, std::expected<PublicKeySet, std::string>> keys_;
  std::map<std::int64_t, std::expected<std::optional<std::string>, std::string>> pins_;
};

// One call's bookkeeping: the counters, the ids to acknowledge in settling order, the last
// failure text.
class Settlement {
 public:
  Settlement(const db::PoolHandle& pool, std::string_view tag) : pool_(pool), tag_(tag) {}

  // An envelope pulled from the relay: settled or held, then acknowledged; left on the relay
  // only when it could not be held.
  void fresh(const EncryptedSyncEvent& envelope, const Verdict& verdict) {
    // Counted before the hold is tried, so an envelope that could not be stored still shows in the
    // summary.
    count(verdict);
    if (verdict.held()) {
      // The hold has to succeed before the id is queued for acknowledgement. In the other order, a
      // failed write would leave the event neither here nor on the relay.
      if (auto kept = hold_envelope(pool_, envelope, verdict.hold, verdict.detail, verdict.plaintext_id,
                                    verdict.waiting_client_uid);
          !kept) {
        log::warn(kTarget, "[{}] 事件 {} 未能移入本机暂存，留待下一轮: {}", tag_, envelope.event_id, kept.error());
        return;
      }
      log::info(kTarget, "[{}] 事件 {} 已移入本机暂存（{}），已回执", tag_, envelope.event_id,
                hold_reason_code(verdict.hold));
    }
    if (verdict.kind == Verdict::Kind::Rejected)
      record_refused_event(pool_, envelope, verdict.plaintext_id, verdict.code, verdict.detail);
    // Skipped, applied, refused and successfully held envelopes all arrive here.
    acknowledged_.push_back(envelope.event_id);
  }

  // A held envelope tried again: released once settled, else kept with its new reason.
  void retried(const EncryptedSyncEvent& envelope, const Verdict& verdict) {
    // A repeated hold refreshes the reason, the attempts and the last try, which moves the
    // envelope behind those tried less recently. It is not counted: an envelope waiting through
    // ten rounds would otherwise add ten to the totals. The failed, held and awaiting-key counters
    // therefore stay at zero in a retry call.
    if (verdict.held()) {
      if (auto kept = hold_envelope(pool_, envelope, verdict.hold, verdict.detail, verdict.plaintext_id,
                                    verdict.waiting_client_uid);
          !kept)
        log::warn(kTarget, "[{}] 暂存事件 {} 的重试结果未记上: {}", tag_, envelope.event_id, kept.error());
      return;
    }
    count(verdict);
    if (verdict.kind == Verdict::Kind::Rejected)
      record_refused_event(pool_, envelope, verdict.plaintext_id, verdict.code, verdict.detail);
    // Released only after a refusal has been noted. No id is queued for acknowledgement, because
    // the envelope was acknowledged when it was first held.
    if (auto released = release_held_envelope(pool_, envelope.event_id); !released)
      log::warn(kTarget, "[{}] 暂存事件 {} 已处理，但未能移出暂存: {}", tag_, envelope.event_id, released.error());
    else
      log::info(kTarget, "[{}] 暂存事件 {} 已处理，移出暂存", tag_, envelope.event_id);
  }

  // Call once, after the last envelope, since it sends the queued ids as one batch. The envelope
  // total serves the log lines alone.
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
  void count(const Verdict& verdict) {
    switch (verdict.kind) {
      case Verdict::Kind::Skipped: ++summary_.skipped; break;
      case Verdict::Kind::Applied: ++summary_.applied; break;
      case Verdict::Kind::Rejected: ++summary_.rejected; break;
      case Verdict::Kind::Failed:
        ++summary_.failed;
        // Each failure overwrites the one before, so the summary carries the text of the last.
        summary_.last_failure = verdict.detail;
        break;
      case Verdict::Kind::AwaitingKey: ++summary_.awaiting_key; break;
      case Verdict::Kind::Waiting: ++summary_.held; break;
    }
    // The condition tests whether a value is present, not whether it is true; the inner
    // dereference then picks the counter. An event that is present but false raises
    // member_unsettled.
    if (verdict.member_settled) ++(*verdict.member_settled ? summary_.member_settled : summary_.member_unsettled);
  }

  const db::PoolHandle& pool_;
  std::string_view tag_;
  PulledEventsSummary summary_;
  std::vector<std::string> acknowledged_;
};

}  // namespace

// Moves the clock past both sides: with 7 stored, an event at 12 gives 13 and an event at 3 gives
// 8. Without a row, an event at 12 starts it at 13. The event clock is bound twice, once for the
// insert and once for the update. The caller must have checked its bound, as none is applied here.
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
  // Returns before any envelope is touched, so a failure to load the keys changes nothing.
  if (!own_keys) return std::unexpected(own_keys.error());

  Pipeline pipeline(pool, own_id, log_tag, std::move(*own_keys));
  Settlement settle(pool, log_tag);
  // One envelope is fully settled before the next is examined. Rows written by an earlier event
  // can thus let a later one through, and a replay within the same batch finds the first copy
  // already applied or held.
  for (const EncryptedSyncEvent& envelope : envelopes) {
    auto verdict = pipeline.settle(envelope);
    // Leaves without finish(), so none of the ids queued in this call are acknowledged, although
    // applied events and held envelopes stay written.
    if (!verdict) return std::unexpected(verdict.error());
    settle.fresh(envelope, *verdict);
  }
  return settle.finish(envelopes.size());
}

std::expected<PulledEventsSummary, std::string> retry_held_envelopes(const db::PoolHandle& pool, std::int64_t own_id,
                                                                     std::string_view log_tag) {
  auto due = held_envelopes_due(pool, own_id, kHeldRetriesPerRound);
  if (!due) return std::unexpected("Failed to read held events: " + due.error());
  // With nothing due, the round costs a single read and the keys are not loaded.
  if (due->empty()) return PulledEventsSummary{};
  log::info(kTarget, "[{}] Retrying {} held events", log_tag, due->size());
  auto own_keys = load_own_ephemeral_keys(own_id);
  if (!own_keys) return std::unexpected(own_keys.error());

  // The retrying flag only lowers the log level for envelopes that still cannot be opened or still
  // wait for a client's holder; the verdicts are reached the same way as for fresh ones.
  Pipeline pipeline(pool, own_id, log_tag, std::move(*own_keys), /*retrying=*/true);
  Settlement settle(pool, log_tag);
  for (const EncryptedSyncEvent& envelope : *due) {
    auto verdict = pipeline.settle(envelope);
    if (!verdict) return std::unexpected(verdict.error());
    settle.retried(envelope, *verdict);
  }
  return settle.finish(due->size());
}

}  // namespace corvalen::sync
