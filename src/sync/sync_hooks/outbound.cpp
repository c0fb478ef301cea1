/*
 * Takes a sync event from a local change to the relay: it is stamped and stored as a row of
 * sync_deferred_events, then encrypted for its receiver, signed, uploaded, and settled by removing
 * the row and writing a receipt. publish_event_to_receivers runs the whole path; the queue and
 * settle steps can also be called alone, inside a caller's transaction or for a batch. The row is
 * written before the network is touched, so a failed attempt only has to reschedule it. Seal and
 * upload failures are mapped to a DeferReason, of which Permanent ends the retries. Sealing reuses
 * keys between calls: OwnKeyCache holds the sender's until the key version or the credential write
 * count moves, and a receiver cache, private or shared between threads, holds the others.
 */
#include "sync/sync_hooks/outbound.hpp"

#include <nlohmann/json.hpp>

#include "keys/field_crypto.hpp"
#include "platform/credential_store.hpp"
#include "sync/attachment_payload.hpp"
#include "sync/custody.hpp"
#include "sync/key_age.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/key_rotation.hpp"
#include "sync/payload_budget.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/rotation.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::sync_hooks::outbound";

// Gives a text the Failed kind, which classify_seal_failure turns into a retry under Network. The
// two kinds about the receiver's keys are built where they arise, because they map to other
// reasons.
std::unexpected<SealError> failed(std::string message) {
  return std::unexpected(SealError{SealError::Kind::Failed, std::move(message)});
}

// A repeated event_id leaves the first row untouched, with its payload, attempts and reason, and
// the insert still succeeds, so enqueue_outbound_event reports the repeat as queued.
constexpr std::string_view kEnqueueSql =
    "INSERT INTO sync_deferred_events\n"
    "             (event_id, sender_id, receiver_id, event_type, payload, attempts,\n"
    "              reason, awaiting_handover_uid, awaiting_handover_receiver_id, custody_gen)\n"
    "         VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)\n"
    "         ON CONFLICT(event_id) DO NOTHING";

constexpr std::uint32_t kPublishUploadAttempts = 5;

// Turns a failed queue write into a normal result whose second field is false. The caller still
// gets the plaintext and can go on to deliver it.
EnqueuedEvent not_queued(std::string_view event_id, std::string plaintext, std::string_view error) {
  log::warn(kLogTarget, "[Sync] 投递前写队列失败（{}）: {}", event_id, error);
  return EnqueuedEvent{std::move(plaintext), false};
}

}  // namespace

// Stamps, serializes, trims and seals the event, then inserts its row on `conn`. It opens no
// transaction, so the row shares the fate of the one the caller holds. `event` is changed in place
// (clock value, trimmed attachments) and afterwards matches the returned plaintext. An error is
// returned for an event that cannot be serialized or stays over budget; a failed seal, generation
// read or insert comes back through not_queued instead.
std::expected<EnqueuedEvent, EnqueueError> enqueue_outbound_event(db::Connection& conn, SyncEvent& event,
                                                                  std::int64_t receiver_id, std::int64_t lamport_clock,
                                                                  const std::optional<HandoverGate>& gate) {
  event.lamport_clock = lamport_clock;
  auto plaintext = serialize_sync_event(event);
  if (!plaintext) return std::unexpected(EnqueueError{EnqueueError::Kind::Failed, plaintext.error()});
  TrimResult trimmed = trim_event_attachments(event);
  // Trimming changes the event and not the text made from it, so the text is built again once
  // something was removed. When nothing was, the first text stands.
  if (trimmed.thumbnails_removed > 0 || trimmed.attachments_removed > 0) {
    plaintext = serialize_sync_event(event);
    if (!plaintext) return std::unexpected(EnqueueError{EnqueueError::Kind::Failed, plaintext.error()});
  }
  // Refused before anything is inserted, since a retry would meet the same size again. The
  // reported size is the one after trimming, because the text was rebuilt above.
  if (trimmed.still_over_budget) {
    log::error(kLogTarget, "[Sync] 事件 {}（{}，{} 字节）摘掉附件后仍超明文预算 {} 字节，拒绝投递", event.event_id,
               event.event_type, plaintext->size(), kPayloadBudget);
    return std::unexpected(EnqueueError{EnqueueError::Kind::OverBudget,
                                        fmt::format("{}事件 {} 超出单事件字节上限（{} 字节），需要先精简内容",
                                                    kPayloadOverBudget, event.event_id, plaintext->size())});
  }

  // Only the row holds this encrypted form. The returned plaintext stays readable, as the envelope
  // for the receiver is later made from it.
  auto sealed = crypto::encrypt_queue_payload(*plaintext);
  if (!sealed) return not_queued(event.event_id, std::move(*plaintext), sealed.error());
  // Stays 0 for a payload that names no client. Otherwise it is read on the connection that writes
  // the row, so both see the same state of the database.
  std::int64_t custody_gen = 0;
  if (auto client_uid = payload_subject_client_uid(json_text::parse_or_discarded(*plaintext))) {
    // A generation that cannot be read is not written as 0: such a row would be voided as stale for
    // good once the client has a mark. Not queueing leaves the event to the deferral or the backfill.
    auto generation = read_client_backfill_version(conn, *client_uid);
    if (!generation)
      return not_queued(event.event_id, std::move(*plaintext),
                        fmt::format("读取客户 {} 的归属世代失败: {}", *client_uid, generation.error()));
    custody_gen = *generation;
  }
  // Without a gate all three are written as null. With one, the row starts out under
  // AwaitingHandover and names the client and the receiver whose handover it waits for, kept apart
  // from the event's own receiver_id. `gate_uid` only points into `gate`, which outlives the
  // insert.
  std::optional<std::string_view> reason;
  std::optional<std::string_view> gate_uid;
  std::optional<std::int64_t> gate_receiver;
  if (gate) {
    reason = defer_reason_code(DeferReason::AwaitingHandover);
    gate_uid = gate->client_uid;
    gate_receiver = gate->receiver_id;
  }
  // Nine values fill ten columns, because attempts is the literal 0 in the statement: `reason` is
  // the sixth value but the seventh column. A column added to kEnqueueSql has to keep this order.
  if (auto inserted = conn.execute(kEnqueueSql, event.event_id, event.sender_id, receiver_id, event.event_type, *sealed,
                                   reason, gate_uid, gate_receiver, custody_gen);
      !inserted)
    return not_queued(event.event_id, std::move(*plaintext), inserted.error());
  return EnqueuedEvent{std::move(*plaintext), true};
}

// No seal failure maps to Permanent, so settle_failed_delivery keeps the event for another attempt
// in each case, also when the cause is local, such as a missing key of the sender.
DeliveryFailure classify_seal_failure(const SealError& error) {
  switch (error.kind) {
    case SealError::Kind::ReceiverKeyRotationPending:
      return {"gate1", DeferReason::KeyRotation};
    case SealError::Kind::ReceiverPublicKeysMissing:
      return {"peer_unregistered", DeferReason::PeerUnregistered};
    case SealError::Kind::Failed:
      break;
  }
  return {"encrypt", DeferReason::Network};
}

// ClientError is the one listed kind that becomes Permanent, which makes settle_failed_delivery
// delete the row. A new kind without a case of its own would end there too and lose its event.
DeferReason upload_failure_reason(UploadError::Kind kind) {
  switch (kind) {
    case UploadError::Kind::NetworkError:
      return DeferReason::Network;
    case UploadError::Kind::ServerError:
      return DeferReason::ServerError;
    case UploadError::Kind::AccountDisabled:
      return DeferReason::AccountDisabled;
    case UploadError::Kind::ClientError:
      break;
  }
  return DeferReason::Permanent;
}

// The level follows the result text: "delivered" is Info, "failed" and "stale" are Error, and
// other texts, such as "pending", stay at Warn.
void log_delivery_outcome(std::string_view event_id, std::int64_t receiver_id, std::string_view stage,
                          std::string_view result, std::optional<DeferReason> reason) {
  log::Level level = log::Level::Warn;
  if (result == "delivered") level = log::Level::Info;
  if (result == "failed" || result == "stale") level = log::Level::Error;
  log::write(level, kLogTarget,
             fmt::format("[Sync] 投递 event={} receiver={} stage={} result={} reason={}", event_id, receiver_id, stage,
                         result, defer_reason_code_or_dash(reason)));
}

namespace {

// One delivered event's writes on `conn` (none without a connection: the row stays queued and the
// run that delivers it again writes them), then its log line.
void settle_on(db::Connection* conn, std::string_view event_id, const nlohmann::json& event, std::int64_t sender_id,
               std::int64_t receiver_id) {
  if (conn) {
    record_event_thumbnails_sent(*conn, event, receiver_id);
    // The relay holds the event: a ledger that missed it only shortens the rotation's quiet
    // window, so the delivery still counts.
    if (auto ledger = record_uploaded_event(*conn, event_id); !ledger)
      log::warn(kLogTarget, "[Sync] 出站台账漏记 {}（轮换静默窗口会因此少算一条）: {}", event_id, ledger.error());
    delete_delivered_deferred_event(*conn, event_id);
    record_event_delivery_receipt(*conn, event, event_id, sender_id, receiver_id, DeliveryState::Delivered,
                                  std::nullopt);
  }
  log_delivery_outcome(event_id, receiver_id, "upload", "delivered", std::nullopt);
}

// Runs `settle` inside one transaction on one connection (with none when no connection is had).
template <typename Each>
void settle_in_one_transaction(const db::PoolHandle& pool, std::size_t count, std::string_view first_event_id,
                               Each&& settle) {
  auto conn = pool->acquire_for_write();
  if (!conn) {
    // One warning for each kind of write that is skipped: thumbnails, ledger, row removal. They
    // name the first event only, even when the batch holds more.
    log::warn(kLogTarget, "[Sync] 缩略图发送记账失败，下次可能重发: {}", conn.error());
    log::warn(kLogTarget, "[Sync] 出站台账漏记 {}（轮换静默窗口会因此少算一条）: {}", first_event_id, conn.error());
    // The rows stay queued without a connection, so the receipts are written by the run that
    // delivers the events again.
    log::warn(kLogTarget, "[Sync] 删除已送达的暂存事件失败（{}）: {}", first_event_id, conn.error());
    // Still called, with null, because settle_on writes the delivery log line of each event even
    // when it can store nothing.
    settle(nullptr);
    return;
  }
  // One transaction for the writes: a crash keeps all of them or none, and none leaves the rows
  // queued, so a later drain uploads the events again under their ids and the relay keeps one.
  // Without the write lock they go one by one, as each is safe on its own.
  auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
  settle(&**conn);
  if (tx) {
    // A failed commit is only logged. The upload has already succeeded, so deliver_stamped_event
    // still reports success to its caller.
    if (auto committed = tx->commit(); !committed)
      log::warn(kLogTarget, "[Sync] 送达记账提交失败，{} 条事件（自 {} 起）留在队列里，下一轮再传一次: {}", count,
                first_event_id, committed.error());
  }
}

}  // namespace

void settle_delivered_event(const db::PoolHandle& pool, std::string_view event_id, const nlohmann::json& event,
                            std::int64_t sender_id, std::int64_t receiver_id) {
  settle_in_one_transaction(pool, 1, event_id,
                            [&](db::Connection* conn) { settle_on(conn, event_id, event, sender_id, receiver_id); });
}

void settle_delivered_events(const db::PoolHandle& pool, std::span<const DeliveredEvent> delivered,
                             std::int64_t sender_id) {
  // front() below is undefined on an empty span, and there would be nothing to open a transaction
  // for.
  if (delivered.empty()) return;
  settle_in_one_transaction(pool, delivered.size(), delivered.front().event_id, [&](db::Connection* conn) {
    for (const auto& d : delivered) settle_on(conn, d.event_id, d.event, sender_id, d.receiver_id);
  });
}

// Splits on the reason. Permanent deletes the row and leaves a Failed receipt; another reason
// hands the row to `reschedule`, supplied by the caller, and leaves a Pending one. For example, an
// upload that ends in ClientError is removed here, while one that ends in ServerError is queued
// again with its error text.
void settle_failed_delivery(const db::PoolHandle& pool, std::string_view event_id, std::string_view plaintext,
                            std::int64_t sender_id, std::int64_t receiver_id, DeliveryFailure failure,
                            std::string_view error, const RescheduleRow& reschedule) {
  if (failure.reason == DeferReason::Permanent) {
    log_delivery_outcome(event_id, receiver_id, failure.stage, "failed", failure.reason);
    log::error(kLogTarget, "[Sync] 事件 {} 被判为永久失败，已从重试队列移除: {}", event_id, error);
    delete_delivered_deferred_event(pool, event_id);
    record_delivery_receipt(pool, plaintext, event_id, sender_id, receiver_id, DeliveryState::Failed, failure.reason);
    return;
  }
  reschedule(failure.reason, error);
  record_delivery_receipt(pool, plaintext, event_id, sender_id, receiver_id, DeliveryState::Pending, failure.reason);
  log_delivery_outcome(event_id, receiver_id, failure.stage, "pending", failure.reason);
}

// Advances the clock and inserts the row on the same connection, so in a caller's transaction a
// rollback takes back both. The clock is that of `sender_id` while the row stores event.sender_id,
// so the two must name the same account.
std::expected<EnqueuedEvent, EnqueueError> queue_stamped_event(db::Connection& conn, SyncEvent& event,
                                                                 std::int64_t sender_id, std::int64_t receiver_id,
                                                                 const std::optional<HandoverGate>& gate) {
  auto lamport = increment_lamport_clock(conn, sender_id);
  if (!lamport) return std::unexpected(EnqueueError{EnqueueError::Kind::Failed, lamport.error()});
  return enqueue_outbound_event(conn, event, receiver_id, *lamport, gate);
}

// For a single publish: the key caches live as long as this call. A caller with several events
// passes its own PublishKeys, so that keys loaded or fetched for one event serve the next.
std::expected<void, std::string> publish_event_to_receivers(SyncEvent event, const db::PoolHandle& pool,
                                                            std::int64_t sender_id, std::int64_t receiver_id) {
  PublishKeys keys;
  return publish_event_to_receivers(std::move(event), pool, sender_id, receiver_id, keys);
}

// Queues the event and then delivers it in the calling thread. `event` is taken by value because
// queueing stamps and may trim it, and the delivery needs that changed state.
std::expected<void, std::string> publish_event_to_receivers(SyncEvent event, const db::PoolHandle& pool,
                                                            std::int64_t sender_id, std::int64_t receiver_id,
                                                            PublishKeys& keys) {
  log::info(kLogTarget, "[Sync] Processing {} event {} for matchmaker {}", event.event_type, event.event_id, sender_id);
  std::string plaintext;
  {
    auto conn = pool->acquire_for_write();
    if (!conn) return std::unexpected(conn.error());
    auto enqueued = queue_stamped_event(**conn, event, sender_id, receiver_id);
    if (!enqueued) return std::unexpected(std::move(enqueued.error().message));
    // Whether the row was really written is not looked at: delivery goes ahead either way.
    plaintext = std::move(enqueued->plaintext);
  }  // no connection is held across the network steps
  return deliver_stamped_event(event, plaintext, pool, sender_id, receiver_id, keys);
}

// Delivers one event that is already stamped, with key caches that end with the call.
std::expected<void, std::string> deliver_stamped_event(const SyncEvent& event, const std::string& plaintext,
                                                       const db::PoolHandle& pool, std::int64_t sender_id,
                                                       std::int64_t receiver_id) {
  PublishKeys keys;
  return deliver_stamped_event(event, plaintext, pool, sender_id, receiver_id, keys);
}

// Seals, uploads and settles one event. `plaintext` must be the text that queueing returned, since
// it is what gets sealed, what a deferred row stores and what the receipts are read from. On
// failure the event is settled first and the error text returned after, so the caller has nothing
// to requeue.
std::expected<void, std::string> deliver_stamped_event(const SyncEvent& event, const std::string& plaintext,
                                                       const db::PoolHandle& pool, std::int64_t sender_id,
                                                       std::int64_t receiver_id, PublishKeys& keys) {
  // A failed attempt is recorded with defer_event, which also creates the row when the enqueue
  // could not write it.
  auto defer = [&](DeferReason reason, std::string_view error) {
    defer_event(pool, event, receiver_id, plaintext, reason, error);
  };
  auto sealed = encrypt_and_sign_event(pool, plaintext, keys.receivers, keys.own, sender_id, receiver_id);
  if (!sealed) {
    settle_failed_delivery(pool, event.event_id, plaintext, event.sender_id, receiver_id,
                           classify_seal_failure(sealed.error()), sealed.error().message, defer);
    return std::unexpected(sealed.error().message);
  }
  auto uploaded = upload_encrypted_event(event.event_id, sender_id, receiver_id, sealed->blob, sealed->signature,
                                         kPublishUploadAttempts);
  if (!uploaded) {
    settle_failed_delivery(pool, event.event_id, plaintext, event.sender_id, receiver_id,
                           {"upload", upload_failure_reason(uploaded.error().kind)}, uploaded.error().message, defer);
    return std::unexpected(uploaded.error().message);
  }
  // The bookkeeping reads the text that was uploaded, so it covers what was really sent after
  // trimming.
  settle_delivered_event(pool, event.event_id, json_text::parse_or_discarded(plaintext), event.sender_id,
                         receiver_id);
  // An accepted upload shows that the account works again, so rows paused under AccountDisabled go
  // back into the queue.
  if (auto resumed = resume_account_disabled_rows(pool, event.sender_id); resumed > 0)
    log::info(kLogTarget, "[Sync] 账号恢复：已把 {} 条暂停的上行重新排队", resumed);
  return {};
}

// Everything goes together because parts depend on each other: signer_ is made from identity_, and
// agreed_ from ephemeral_. The stored version and write count may stay, as an unset stamped_
// already makes the next follow start over.
void OwnKeyCache::clear() {
  stamped_ = false;
  unpublished_noted_.reset();
  created_at_.reset();
  ephemeral_.reset();
  identity_.reset();
  signer_.reset();
  agreed_.clear();
}

// Decides whether the kept keys may still be used: only if the cache is stamped and both the
// account's key version and the credential write count are unchanged. With a stamp of 7 writes and
// version 3, an eighth write empties the cache and stamps it with 8. The account is not part of
// the stamp, so one cache serves one account.
void OwnKeyCache::follow(const db::PoolHandle& pool, std::int64_t account_id) {
  // The count is taken before anything is read: a write that lands during the reads moves it, so
  // the next seal reads again.
  const std::uint64_t writes = platform::credential_writes();
  auto version = [&]() -> std::expected<std::optional<std::int64_t>, std::string> {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    return read_key_version(**conn, account_id);
  }();
  if (stamped_ && version && writes == credential_writes_ && *version == key_version_) return;
  clear();
  // The cache stays unstamped here, which makes the seal drop whatever it loads once it is done.
  if (!version) return;
  stamped_ = true;
  credential_writes_ = writes;
  key_version_ = *version;
}

// For a seal on its own: the sender's keys are loaded for this call and dropped at its end, while
// `receiver_keys` stays with the caller.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, std::int64_t sender_id,
                                                               std::int64_t receiver_id) {
  OwnKeyCache own_keys;
  return encrypt_and_sign_event(pool, plaintext, receiver_keys, own_keys, sender_id, receiver_id);
}

namespace {

// The receiver's keys from the directory. Its ephemeral key is kept per peer as well: envelopes this
// receiver sealed with this key before a rotation of its own can then still be opened here.
std::expected<CachedReceiverKey, SealError> fetch_receiver_key(std::int64_t sender_id, std::int64_t receiver_id) {
  auto fetched = fetch_public_keys(receiver_id);
  if (!fetched) {
    // Told apart from other errors so that the event waits under PeerUnregistered instead of
    // Network.
    if (fetched.error().not_registered())
      return std::unexpected(
          SealError{SealError::Kind::ReceiverPublicKeysMissing, receiver_public_keys_missing_text(receiver_id)});
    return std::unexpected(SealError{SealError::Kind::Failed, std::move(fetched.error().message)});
  }
  // A key of another length is not remembered but is still returned and goes on to
  // compute_shared_secret. Failing to remember one is only logged, as this seal does not need it.
  if (fetched->ephemeral_public_key.size() == 32) {
    if (auto kept = remember_peer_ephemeral_key(sender_id, receiver_id, fetched->ephemeral_public_key); !kept)
      log::warn(kLogTarget, "[Sync] 记住 matchmaker {} 的临时公钥失败: {}", receiver_id, kept.error());
  }
  return CachedReceiverKey{std::move(fetched->ephemeral_public_key), std::move(fetched->ephemeral_key_created_at)};
}

}  // namespace

// Lets one thread fetch a receiver's key while others that want the same one wait; different
// receivers are fetched side by side. If lanes A and B both ask for receiver 5, A marks it and
// fetches, and B sleeps until the key is there. If A's fetch fails, nothing is kept, and B wakes,
// finds neither key nor mark, and fetches for itself.
std::expected<CachedReceiverKey, SealError> SharedReceiverKeys::find_or_fetch(std::int64_t receiver_id,
                                                                             const Fetch& fetch) {
  std::unique_lock lock(mutex_);
  // notify_all also wakes threads that wait for other receivers, so both the key and the mark are
  // checked again after each wake.
  for (;;) {
    if (auto kept = kept_.find(receiver_id); kept != kept_.end()) return kept->second;
    if (!fetching_.contains(receiver_id)) break;
    fetched_.wait(lock);
  }
  // Set under the lock that covered the check above, so two threads cannot both start a fetch for
  // one receiver.
  fetching_.insert(receiver_id);
  // Released for the whole request. It also has to be free before Unmark's destructor runs, which
  // locks the same mutex on this thread.
  lock.unlock();
  // The mark is taken off however the fetch ends, so that no waiter is left asleep.
  struct Unmark {
    SharedReceiverKeys& keys;
    std::int64_t receiver_id;
    // Empty unless the fetch succeeded; a failure is not kept, so the next caller tries again.
    std::optional<CachedReceiverKey> got;
    ~Unmark() {
      {
        // The mark goes and the key arrives under one lock, so a thread that finds the mark gone
        // also finds the key, if there is one.
        std::lock_guard relock(keys.mutex_);
        keys.fetching_.erase(receiver_id);
        if (got) keys.kept_.insert_or_assign(receiver_id, std::move(*got));
      }
      keys.fetched_.notify_all();
    }
  } unmark{*this, receiver_id, std::nullopt};
  auto fetched = fetch();
  if (fetched) unmark.got = *fetched;
  return fetched;
}

// The steps of one seal, with the receiver's keys taken from `receiver_key` once the sender's own
// keys are in order.
struct SealSteps {
  using ReceiverKey = std::function<std::expected<CachedReceiverKey, SealError>()>;
  static std::expected<SealedPayload, SealError> seal(const db::PoolHandle& pool, std::string_view plaintext,
                                                      OwnKeyCache& own, std::int64_t sender_id,
                                                      std::int64_t receiver_id, const ReceiverKey& receiver_key);
};

// No lock guards `receiver_keys` here, so it must belong to one thread at a time. A failed fetch
// is not kept, and the next event for that receiver asks the directory again.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, OwnKeyCache& own,
                                                               std::int64_t sender_id, std::int64_t receiver_id) {
  return SealSteps::seal(pool, plaintext, own, sender_id, receiver_id,
                         [&]() -> std::expected<CachedReceiverKey, SealError> {
                           if (auto cached = receiver_keys.find(receiver_id); cached != receiver_keys.end())
                             return cached->second;
                           auto fetched = fetch_receiver_key(sender_id, receiver_id);
                           // Kept before the age check, so a refused receiver costs no further
                           // request in this run.
                           if (fetched) receiver_keys.insert_or_assign(receiver_id, *fetched);
                           return fetched;
                         });
}

// For lanes that share the receivers' keys. `own` is still changed without a lock, so each lane
// needs its own.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               SharedReceiverKeys& receiver_keys, OwnKeyCache& own,
                                                               std::int64_t sender_id, std::int64_t receiver_id) {
  return SealSteps::seal(pool, plaintext, own, sender_id, receiver_id, [&] {
    return receiver_keys.find_or_fetch(receiver_id, [&] { return fetch_receiver_key(sender_id, receiver_id); });
  });
}

// The order matters: the sender's key is republished or rotated first, and the private key is
// loaded only after that, so the envelope is made with the key that is current when the steps are
// done. Then come the receiver's key and its age check, the agreed key, the encryption and the
// signature.
std::expected<SealedPayload, SealError> SealSteps::seal(const db::PoolHandle& pool, std::string_view plaintext,
                                                        OwnKeyCache& own, std::int64_t sender_id,
                                                        std::int64_t receiver_id, const ReceiverKey& receiver_key) {
  own.follow(pool, sender_id);
  // The note is read from the store once for each stamp and answered from the cache after that.
  // Either way republish_noted_key gets the answer before the age check runs.
  if (!own.unpublished_noted_) {
    auto note = read_unpublished_ephemeral_key(sender_id);
    bool noted = note && *note;
    republish_noted_key(sender_id, noted);
    // An unreadable note counts as none for this seal and is read again at the next.
    if (note && own.stamped_) own.unpublished_noted_ = noted;
  } else {
    republish_noted_key(sender_id, *own.unpublished_noted_);
  }
  if (!own.created_at_) {
    auto created = load_key_created_at(sender_id);
    if (!created) return failed(created.error());
    own.created_at_ = std::move(*created);
  }
  // Runs on every seal although the date is cached, because the key goes on ageing while the cache
  // stands still.
  if (auto checked = rotate_own_key_by_age(pool, sender_id, receiver_id, *own.created_at_); !checked)
    return failed(checked.error());
  // The check may have republished, dated or rotated the key: what was kept is then stale.
  if (!own.stamped_ || platform::credential_writes() != own.credential_writes_) own.follow(pool, sender_id);

  // A failed read and a key that is not there are separate results with separate texts. Both end
  // the seal before the receiver's key is asked for.
  if (!own.ephemeral_) {
    auto loaded = load_private_key("ephemeral", sender_id);
    if (!loaded) return failed(loaded.error());
    if (!*loaded) return failed(std::string(kMissingKeyText));
    own.ephemeral_ = std::move(**loaded);
  }

  auto found = receiver_key();
  if (!found) return std::unexpected(std::move(found.error()));
  const CachedReceiverKey& receiver = *found;
  // The receiver is refused only when the age is known and not Valid: an empty date skips the
  // check and an unreadable one just warns. A refusal is not final, as it maps to KeyRotation and
  // the event is tried again.
  if (!receiver.created_at.empty()) {
    auto age = classify_key_age(receiver.created_at);
    if (!age) {
      log::warn(kLogTarget, "[Sync] 无法解析收件人 {} 的公钥创建时间（{}），按有效处理: {}", receiver_id, receiver.created_at,
                age.error());
    } else if (*age != KeyAgeState::Valid) {
      return std::unexpected(SealError{
          SealError::Kind::ReceiverKeyRotationPending,
          fmt::format("{}: 收件人 {} 的公钥状态为 {}，推迟下发以免事件永久不可解", kReceiverKeyRotationPending, receiver_id,
                      key_age_name(*age))});
    }
  }

  // The envelope key depends only on the two keys, so it is agreed once per receiver key.
  auto agreed = own.agreed_.find(receiver_id);
  // A receiver that has rotated shows up as a different public key, and its entry is replaced. A
  // change of the sender's own key needs no test here, because follow has then emptied agreed_.
  if (agreed == own.agreed_.end() || agreed->second.receiver_public_key != receiver.ephemeral_public_key) {
    auto shared = compute_shared_secret(own.ephemeral_->view(), receiver.ephemeral_public_key);
    if (!shared) return failed(shared.error());
    auto key = derive_envelope_key(shared->view());
    if (!key) return failed(key.error());
    agreed = own.agreed_.insert_or_assign(receiver_id, OwnKeyCache::AgreedKey{receiver.ephemeral_public_key, *key}).first;
  }
  // Encrypted first and signed after: the signature covers the encrypted blob, so it can be
  // checked without opening the envelope.
  auto blob = encrypt_payload(crypto::as_bytes(plaintext), agreed->second.envelope_key.view());
  if (!blob) return failed(blob.error());
  // The signer is prepared once, when the identity key is loaded, and serves the later seals until
  // clear drops both.
  if (!own.identity_) {
    auto identity = load_identity_private_key("identity", sender_id);
    if (!identity) return failed(identity.error());
    own.identity_ = std::move(*identity);
    if (own.identity_->view().size() == crypto::Key32::kSize)
      own.signer_ = crypto::Ed25519Signer::make(crypto::Key32(own.identity_->view()));
  }
  // Without a prepared key (a wrong length, a key OpenSSL refuses) the one-off signature gives the
  // usual error text.
  auto signature = own.signer_ ? own.signer_->sign(*blob) : sign_envelope(*blob, own.identity_->view());
  if (!signature) return failed(signature.error());
  // Nothing outlives a seal whose key_version could not be read.
  if (!own.stamped_) own.clear();
  return SealedPayload{std::move(*blob), *signature};
}

}  // namespace corvalen::sync
