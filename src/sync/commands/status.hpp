// The sync panel's view of one account (`get_sync_status`): its Lamport clock and last sync, the
// last apply outcome, what its inbound holding store keeps (by reason) and how many envelopes it
// refused, what its outbound queue holds and why (what waits for a colleague's first
// login apart, and the stopped rows with their clients), whether a staff account knows its parent,
// the client deliveries still pending or failed, each with the user text of its reason, and
// whether the last round reached the cloud. One read-only pass of single statements, without a
// transaction. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"

namespace corvalen::sync {

// The receipts listed, most recently updated first.
inline constexpr std::int64_t kStatusReceiptLimit = 20;
// The diagnostic of a deferred-queue group whose reason is none of the known codes.
inline constexpr std::string_view kTryingToSend = "正在尝试发送";

// One group of the outbound queue: {"reason", "count", "diagnostic"}.
struct DeferredReasonCount {
  std::string reason;  // the stored code, "pending" for rows without one
  std::int64_t count = 0;
  std::string diagnostic;
};

// One undelivered client delivery: {"clientUid", "clientName", "memberId", "receiverId", "state",
// "reason", "diagnostic", "updatedAt"}.
struct ClientDeliveryRecord {
  std::string client_uid;
  std::optional<std::string> client_name;
  std::optional<std::int64_t> member_id;
  std::int64_t receiver_id = 0;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> diagnostic;  // none for no reason or an unknown code
  std::string updated_at;
};

// A received record not taken because the client's row here names another holder; it waits for
// that row to change holder: {"clientUid", "clientName", "senderId", "detail", "heldAt"}.
struct RefusedClientRecord {
  std::string client_uid;
  std::optional<std::string> client_name;
  std::int64_t sender_id = 0;
  std::string detail;
  std::string held_at;
};

// The queued events for one receiver that has never signed in (reason peer_unregistered): they
// wait for her first login and are no failure. {"receiverId", "receiverName", "count"}.
struct AwaitingSignIn {
  std::int64_t receiver_id = 0;
  std::optional<std::string> receiver_name;  // her matchmakers row's name, none without one
  std::int64_t count = 0;
};

// One quarantined queue row that waits for the user (not one for a receiver that has never signed
// in): {"eventId", "eventType", "receiverId", "receiverName", "clientUid", "clientName", "reason",
// "diagnostic"}. The client is the one the event is about (its delivery receipt, else its payload);
// a row about no client has none, and then nothing on the page can retry it.
struct StoppedEvent {
  std::string event_id;
  std::string event_type;
  std::int64_t receiver_id = 0;
  std::optional<std::string> receiver_name;
  std::optional<std::string> client_uid;
  std::optional<std::string> client_name;
  std::optional<std::string> reason;
  std::optional<std::string> diagnostic;  // the reason's user text, none for an unknown code
};

// The stopped rows listed, oldest quarantine first.
inline constexpr std::int64_t kStatusStoppedLimit = 20;

struct SyncStatus {
  // The time of the last change of the Lamport clock (a local edit moves it as well as a round).
  std::optional<std::string> last_sync_at;
  // The time of the last pull round that completed against the cloud: what the page shows as the
  // last sync. Null before the first one.
  std::optional<std::string> last_cloud_contact_at;
  std::int64_t lamport_clock = 0;
  std::int64_t failed_events_count = 0;
  std::optional<std::string> last_apply_failed_at;
  std::optional<std::string> last_apply_error;
  std::int64_t held_events_count = 0;     // waiting for rows, keys or a re-verified key
  std::int64_t refused_events_count = 0;  // refused for good on receipt
  // {"reason", "count", "diagnostic"} of the holding store's waiting groups: their counts add up to
  // held_events_count (its failures count in failed_events_count)
  std::vector<DeferredReasonCount> held_reasons;
  std::int64_t deferred_events_count = 0;
  std::optional<std::string> deferred_last_error;
  std::vector<DeferredReasonCount> deferred_reasons;
  std::int64_t deferred_quarantined_count = 0;
  std::optional<bool> parent_linked;
  std::vector<ClientDeliveryRecord> delivery_receipts;
  std::int64_t delivery_pending_total = 0;  // pending and failed together
  std::int64_t delivery_failed_total = 0;
  // Oldest first; not counted in held_events_count (nothing on this device can clear them).
  std::vector<RefusedClientRecord> refused_clients;

  // Of deferred_events_count, the rows that wait for a receiver's first login, by receiver; of
  // delivery_pending_total, the pending deliveries that wait for it.
  std::int64_t awaiting_sign_in_count = 0;
  std::int64_t delivery_awaiting_sign_in_total = 0;
  std::vector<AwaitingSignIn> awaiting_sign_in;
  // Of deferred_quarantined_count, the rows that wait for the user, and the first of them.
  std::int64_t stopped_events_count = 0;
  std::vector<StoppedEvent> stopped_events;
  // Whether the account's last pull round in this process reached the cloud; none before one ran.
  std::optional<bool> cloud_reachable;
  // The colleagues whose answer to this device's restore is still awaited (restore_backfill):
  // {"id", "name"}, the name as this device knows it, else the role.
  std::vector<std::pair<std::int64_t, std::string>> restore_awaiting;

  // The page's object, keys lastSyncAt .. restoreAwaiting in declaration order.
  nlohmann::ordered_json to_json() const;
};

// The status of `matchmaker_id`. Fails with the display text of the pool's error, or with the
// failing step's message ("Failed to query sync metadata: {}" … "Failed to read delivery
// receipts: {}") carrying the database's text; nothing is returned partially.
std::expected<SyncStatus, std::string> get_sync_status(const SharedPool& shared, std::int64_t matchmaker_id);

}  // namespace corvalen::sync
