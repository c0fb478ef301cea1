// What leaves this device for one receiving account: the pre-delivery enqueue (Lamport stamp,
// payload budget, the queue row written before any network step, with an optional handover
// gate), sealing one serialized event (the own-key check, which may rotate the own ephemeral key
// first, the receiver's public keys from the caller's cache or the directory, gate one, then key
// agreement, encryption and signature), and the publication that seals, uploads and settles the
// queue row and the client's receipt. Every delivery attempt ends in one "[Sync] 投递 ..." line.
// Runs inside the caller's task; no state of its own (a key cache serves one caller at a time, but
// SharedReceiverKeys, which the threads of one run share).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/envelope.hpp"
#include "sync/event_upload.hpp"
#include "sync/sync_event.hpp"
#include "utils/ed25519_signer.hpp"

namespace corvalen::sync {

// What a seal keeps of a receiver's published keys.
struct CachedReceiverKey {
  crypto::Bytes ephemeral_public_key;
  std::string created_at;  // as the directory gave it; empty when it gave none
};
using ReceiverKeyCache = std::map<std::int64_t, CachedReceiverKey>;

inline constexpr std::string_view kReceiverKeyRotationPending = "receiver_key_rotation_pending";

// Why a seal failed. The message is the text of the failing step; for the two deferrable kinds it
// begins with "receiver_key_rotation_pending: " or "receiver_public_keys_missing: ".
struct SealError {
  enum class Kind {
    ReceiverKeyRotationPending,  // gate one refused the receiver's key
    ReceiverPublicKeysMissing,   // the directory has no keys for the receiver
    Failed,                      // anything else (own keys, relay, cryptography)
  };
  Kind kind;
  std::string message;
};

struct SealSteps;

// The receivers' keys of one run of seals made side by side (the lanes of a drain run): each
// receiver's keys are fetched once for the run, by the first seal that needs them, and a seal that
// needs them while that fetch is on its way waits for it. A failed fetch is kept for no one: the
// next seal for that receiver fetches again, as with a cache of one caller. Thread-safe.
class SharedReceiverKeys {
 public:
  using Fetch = std::function<std::expected<CachedReceiverKey, SealError>()>;
  SharedReceiverKeys() = default;
  SharedReceiverKeys(const SharedReceiverKeys&) = delete;
  SharedReceiverKeys& operator=(const SharedReceiverKeys&) = delete;

  // The kept keys of `receiver_id`, or what `fetch` gives now (kept when it succeeds), after
  // waiting for a fetch of that receiver already on its way on another thread.
  std::expected<CachedReceiverKey, SealError> find_or_fetch(std::int64_t receiver_id, const Fetch& fetch);

 private:
  std::mutex mutex_;
  std::condition_variable fetched_;
  std::set<std::int64_t> fetching_;
  ReceiverKeyCache kept_;
};

// The sender's side of a run of seals, kept between them: the own key's creation time and
// unpublished note, the ephemeral and identity private keys, and the envelope key agreed with each
// receiver's key. Each seal drops it all when a credential was written in this process since it was
// read, or the account's key_version moved (a rotation here, on another thread, or by another
// process on this database), and again after its own-key check when that check wrote one: the
// first seal after a rotation uses the new key. An unreadable key_version keeps nothing past the
// seal. Serves one caller at a time.
class OwnKeyCache {
 public:
  OwnKeyCache() = default;
  OwnKeyCache(const OwnKeyCache&) = delete;
  OwnKeyCache& operator=(const OwnKeyCache&) = delete;

 private:
  friend struct SealSteps;
  struct AgreedKey {
    crypto::Bytes receiver_public_key;
    crypto::Key32 envelope_key;
  };
  // Drops everything unless the write count and key_version are those it was read under.
  void follow(const db::PoolHandle& pool, std::int64_t account_id);
  void clear();

  bool stamped_ = false;  // the write count and key_version below were read
  std::uint64_t credential_writes_ = 0;
  std::optional<std::int64_t> key_version_;
  std::optional<bool> unpublished_noted_;
  std::optional<std::string> created_at_;
  std::optional<crypto::SecretBytes> ephemeral_;
  std::optional<crypto::SecretBytes> identity_;
  std::optional<crypto::Ed25519Signer> signer_;  // made from identity_ when it is 32 bytes
  std::map<std::int64_t, AgreedKey> agreed_;
};

// The blob and signature of one envelope for `receiver_id`, or the first failing step's error.
// Writes nothing to the database except what a rotation started by the own-key check writes.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, std::int64_t sender_id,
                                                               std::int64_t receiver_id);
// The same for one of a run of seals, with the sender's keys kept in `own_keys` between them.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, OwnKeyCache& own_keys,
                                                               std::int64_t sender_id, std::int64_t receiver_id);
// The same with the receivers' keys shared by the threads that seal one run side by side.
std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               SharedReceiverKeys& receiver_keys, OwnKeyCache& own_keys,
                                                               std::int64_t sender_id, std::int64_t receiver_id);

// The leading text of the enqueue's refusal of an event that stays over the payload budget.
inline constexpr std::string_view kPayloadOverBudget = "PAYLOAD_OVER_BUDGET: ";

// Why an event was not queued: over the payload budget even without its attachments (the text
// begins "PAYLOAD_OVER_BUDGET: "), or anything else (serializer, Lamport clock) with its text.
struct EnqueueError {
  enum class Kind { OverBudget, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  bool over_budget() const { return kind == Kind::OverBudget; }
};

// A queued event that must not be claimed before the receipt of `client_uid` for `receiver_id`
// says "delivered".
struct HandoverGate {
  std::string client_uid;
  std::int64_t receiver_id = 0;
};

struct EnqueuedEvent {
  std::string plaintext;  // the compact JSON of the stamped, possibly trimmed event: what is sealed
  bool queued = false;    // the row exists (written now or already there)
};

// Stamps `lamport_clock` into the event, trims its attachments to the payload budget and writes
// its queue row for `receiver_id` (reason NULL, or "awaiting_handover" with the gate's columns).
// A row that cannot be written (payload encryption, the client's custody generation unreadable, a
// failed INSERT) is logged and gives queued false. Fails with the serializer's text, or OverBudget
// when the event stays over budget; nothing is written then.
std::expected<EnqueuedEvent, EnqueueError> enqueue_outbound_event(db::Connection& conn, SyncEvent& event,
                                                                 std::int64_t receiver_id, std::int64_t lamport_clock,
                                                                 const std::optional<HandoverGate>& gate = std::nullopt);

// Stamps the sender's next Lamport value into the event and queues it for `receiver_id`
// (enqueue_outbound_event), both on `conn`, so that inside a transaction they commit or roll back
// with the caller's writes. Uploads nothing. Fails with "Failed to increment Lamport clock: {}" or
// the enqueue's refusal; a clock value taken before a refused or unwritten row stays used.
std::expected<EnqueuedEvent, EnqueueError> queue_stamped_event(db::Connection& conn, SyncEvent& event,
                                                                std::int64_t sender_id, std::int64_t receiver_id,
                                                                const std::optional<HandoverGate>& gate = std::nullopt);

// Where a failed delivery stopped and the reason it records.
struct DeliveryFailure {
  std::string_view stage;  // "gate1", "peer_unregistered", "encrypt", "upload"
  DeferReason reason;
};
DeliveryFailure classify_seal_failure(const SealError& error);
// "network", "server_error", "account_disabled" or "permanent".
DeferReason upload_failure_reason(UploadError::Kind kind);

// The one log line of a delivery attempt: "[Sync] 投递 event={} receiver={} stage={} result={}
// reason={}" ("-" for no reason), at Info for "delivered", Warn for "pending" and "unknown", Error
// for "failed" and "stale".
void log_delivery_outcome(std::string_view event_id, std::int64_t receiver_id, std::string_view stage,
                          std::string_view result, std::optional<DeferReason> reason);

// After the relay accepted a queued event (`event`: its plaintext parsed, discarded when that was
// not JSON): thumbnails booked as sent to the receiver, the upload ledger (a failure only logged),
// the queue row deleted and the "delivered" receipt, in one transaction, and the log line.
void settle_delivered_event(const db::PoolHandle& pool, std::string_view event_id, const nlohmann::json& event,
                            std::int64_t sender_id, std::int64_t receiver_id);

// An event of `sender_id` the relay accepted whose queue row is not settled yet.
struct DeliveredEvent {
  std::string event_id;
  nlohmann::json event;
  std::int64_t receiver_id = 0;
};

// settle_delivered_event for several events in one transaction. A failed commit keeps all their
// rows queued, so a later drain uploads them again under their ids and the relay keeps one of each.
void settle_delivered_events(const db::PoolHandle& pool, std::span<const DeliveredEvent> delivered,
                             std::int64_t sender_id);

// How a failed attempt is written on its queue row: the publication's defer_event (which creates a
// missing row) or the drain's bump of the row it claimed.
using RescheduleRow = std::function<void(DeferReason reason, std::string_view last_error)>;

// After a failed seal or upload: a "permanent" refusal deletes the row with a "failed" receipt and
// two error lines; any other reason reschedules the row with a "pending" receipt and a warning.
void settle_failed_delivery(const db::PoolHandle& pool, std::string_view event_id, std::string_view plaintext,
                            std::int64_t sender_id, std::int64_t receiver_id, DeliveryFailure failure,
                            std::string_view error, const RescheduleRow& reschedule);

// Delivers one event from `sender_id` to `receiver_id`: Lamport stamp and queue row on one pooled
// connection, then seal and upload (5 attempts) with no connection held. Success means the relay
// holds the event (a failed write of the upload ledger afterwards is logged and still success).
// Every other outcome is an error text for the log: the event then waits in the queue with its
// reason (receipt "pending"), or was refused for good (row deleted, receipt "failed"), or was never
// queued (no connection, Lamport stamp failed, not writable or over the budget).
std::expected<void, std::string> publish_event_to_receivers(SyncEvent event, const db::PoolHandle& pool,
                                                            std::int64_t sender_id, std::int64_t receiver_id);

// Keys kept between the publications of one run of them (a drain's batch): what the seals read
// once, and what each seal checks before it uses (OwnKeyCache).
struct PublishKeys {
  ReceiverKeyCache receivers;
  OwnKeyCache own;
};
// publish_event_to_receivers for one of a run of publications, sealing with `keys`.
std::expected<void, std::string> publish_event_to_receivers(SyncEvent event, const db::PoolHandle& pool,
                                                            std::int64_t sender_id, std::int64_t receiver_id,
                                                            PublishKeys& keys);

// The delivery half of publish_event_to_receivers, for an event already stamped and queued
// (queue_stamped_event; `plaintext` is what the enqueue returned): seal and upload (5 attempts)
// with no connection held, then the queue row and the receipt settled as there.
std::expected<void, std::string> deliver_stamped_event(const SyncEvent& event, const std::string& plaintext,
                                                       const db::PoolHandle& pool, std::int64_t sender_id,
                                                       std::int64_t receiver_id);
// The same for one of a run of deliveries, sealing with `keys`.
std::expected<void, std::string> deliver_stamped_event(const SyncEvent& event, const std::string& plaintext,
                                                       const db::PoolHandle& pool, std::int64_t sender_id,
                                                       std::int64_t receiver_id, PublishKeys& keys);

}  // namespace corvalen::sync
