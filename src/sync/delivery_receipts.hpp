// Delivery receipts of client data sent to another account (table client_delivery_states): the
// receipt states, the reasons of deferred and failed deliveries with their stored code texts and
// user texts, the writers that record a delivery attempt of a member event (one row per client and
// receiver; a "delivered" survives a late write for the same event), and the reader that turns one
// receiver's receipts for a list of clients back into values. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

// "unknown" is only ever shown for a client without a receipt; it is never stored.
enum class DeliveryState { Pending, Delivered, Failed, Unknown };
std::string_view delivery_state_text(DeliveryState state);
// Exact, case included; none for any other text.
std::optional<DeliveryState> parse_delivery_state(std::string_view text);

enum class DeferReason {
  KeyRotation,
  Network,
  PeerUnregistered,
  ServerError,
  Permanent,
  NoRecipient,
  OwnershipGate,
  KeyUnavailable,
  UndecodablePayload,
  LocalStorage,
  AwaitingHandover,
  AccountDisabled,
  CustodyStale,
};
// The stored code text ("key_rotation", "network", ...).
std::string_view defer_reason_code(DeferReason reason);
std::optional<DeferReason> parse_defer_reason(std::string_view code);
// The user's explanation of a reason ("对端密钥轮换中，稍后会自动重发", ...).
std::string_view defer_reason_user_text(DeferReason reason);
// The code text, or "-" for no reason (as log lines print it).
std::string_view defer_reason_code_or_dash(std::optional<DeferReason> reason);

struct DeliveryReceipt {
  DeliveryState state;
  std::optional<DeferReason> reason;
};

// The receipts of `client_uids` for `receiver_id`, in one statement. A client without a row, with a
// state that is not one of the four texts, or every client when the read fails, is absent (callers
// show it as unknown); an unknown reason reads as none. Never fails; logs what it skipped.
std::unordered_map<std::string, DeliveryReceipt> read_delivery_receipts(db::Connection& conn, std::int64_t receiver_id,
                                                                        const std::vector<std::string>& client_uids);

// Writes the receipt of the client that a member event's plaintext carries (`data.client_uid`,
// non-empty): "member_created", "member_updated" and "member_deleted" only; other events and
// payloads without a client are skipped silently, a payload that is not JSON with a warning.
void record_delivery_receipt(const db::PoolHandle& pool, std::string_view payload, std::string_view event_id,
                             std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                             std::optional<DeferReason> reason);
// The same written on `conn` (inside the caller's transaction, when it has one).
void record_delivery_receipt(db::Connection& conn, std::string_view payload, std::string_view event_id,
                             std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                             std::optional<DeferReason> reason);
// The same for the payload already parsed (a discarded value: it was not JSON).
void record_event_delivery_receipt(db::Connection& conn, const nlohmann::json& event, std::string_view event_id,
                                   std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                                   std::optional<DeferReason> reason);

// The upsert of one (client, receiver) receipt; "unknown" is refused with a warning, a database
// failure is logged. `member_id` and `event_id` keep their stored values when none is given.
void record_state(const db::PoolHandle& pool, std::string_view client_uid, std::optional<std::int64_t> member_id,
                  std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                  std::optional<DeferReason> reason, std::string_view correlation_id,
                  std::optional<std::string_view> event_id);
void record_state(db::Connection& conn, std::string_view client_uid, std::optional<std::int64_t> member_id,
                  std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                  std::optional<DeferReason> reason, std::string_view correlation_id,
                  std::optional<std::string_view> event_id);

// The client key of one member payload: its integer `id` (0 when it has none) and its non-empty
// text `client_uid`.
struct RecipientClientKey {
  std::int64_t member_id = 0;
  std::optional<std::string> client_uid;

  bool operator==(const RecipientClientKey&) const = default;
};
// One key per payload, in order.
std::vector<RecipientClientKey> recipient_client_uid_writer(const std::vector<nlohmann::json>& payloads);

}  // namespace corvalen::sync
