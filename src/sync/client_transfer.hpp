// What the client transfer between matchmakers and the client delivery retry share: the body of
// the "member_transferred" event, and the per-client delivery report both hand back to the page
// (one `ClientDeliveryOutcome` per client, its state and reason taken from the delivery receipts).
// Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sync/delivery_receipts.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// The key of the "member_transferred" body that carries the transfer's version (version_json of
// src/sync/record_versions): the losing holder orders its own edits of the client against it.
inline constexpr std::string_view kCustodyVersionKey = "custody_version";

// The event telling the agency's other accounts that a client changed hands: type
// "member_transferred", a fresh id, the current time, clock 0 (the publisher stamps it). Its data
// holds the five members in key order; the texts go in unchanged.
SyncEvent member_transferred_payload(std::string_view client_uid, std::int64_t previous_matchmaker_id,
                                     std::int64_t new_matchmaker_id, std::string_view new_matchmaker_name,
                                     std::int64_t backfill_version, std::int64_t sender_id);

// One client of a delivery report. `state` is Unknown when the client has no receipt.
struct ClientDeliveryOutcome {
  std::int64_t client_id = 0;
  std::optional<std::string> client_uid;
  std::int64_t receiver_id = 0;
  DeliveryState state = DeliveryState::Unknown;
  std::optional<DeferReason> reason{};

  bool operator==(const ClientDeliveryOutcome&) const = default;
};

// The outcome of one client as `receipts` (from read_delivery_receipts) show it; a client without a
// uid or without a receipt is unknown, with no reason.
ClientDeliveryOutcome delivery_outcome(std::int64_t client_id, std::optional<std::string> client_uid,
                                       std::int64_t receiver_id,
                                       const std::unordered_map<std::string, DeliveryReceipt>& receipts);

// {"clientId", "clientUid", "receiverId", "state", "reason", "diagnostic"} in this order; the
// diagnostic is the reason's user text, null exactly when the reason is.
nlohmann::ordered_json delivery_outcome_json(const ClientDeliveryOutcome& outcome);
// The rows as a JSON array, in their order.
nlohmann::ordered_json delivery_report_json(std::span<const ClientDeliveryOutcome> outcomes);

}  // namespace corvalen::sync
