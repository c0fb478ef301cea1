// Delivery receipts of client data sent to another account (table client_delivery_states): the
// receipt states, the reasons of deferred and failed deliveries with their stored code texts, and
// the reader that turns one receiver's receipts for a list of clients back into values.
// Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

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

struct DeliveryReceipt {
  DeliveryState state;
  std::optional<DeferReason> reason;
};

// The receipts of `client_uids` for `receiver_id`, in one statement. A client without a row, with a
// state that is not one of the four texts, or every client when the read fails, is absent (callers
// show it as unknown); an unknown reason reads as none. Never fails; logs what it skipped.
std::unordered_map<std::string, DeliveryReceipt> read_delivery_receipts(db::Connection& conn, std::int64_t receiver_id,
                                                                        const std::vector<std::string>& client_uids);

}  // namespace corvalen::sync
