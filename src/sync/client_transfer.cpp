/*
 * Builds the event that announces a client's transfer and reports how delivery went for each
 * client. For the report, delivery_outcome finds a client's receipt by uid, delivery_outcome_json
 * turns the result into a row, and delivery_report_json collects the rows in the order given.
 * Nothing here sends or stores anything.
 */
#include "sync/client_transfer.hpp"

#include <utility>

namespace corvalen::sync {

SyncEvent member_transferred_payload(std::string_view client_uid, std::int64_t previous_matchmaker_id,
                                     std::int64_t new_matchmaker_id, std::string_view new_matchmaker_name,
                                     std::int64_t backfill_version, std::int64_t sender_id) {
  // nlohmann::json keeps object members sorted, which is the order receivers and tests expect.
  nlohmann::json data = nlohmann::json::object();
  data["client_uid"] = std::string(client_uid);
  data["previous_matchmaker_id"] = previous_matchmaker_id;
  data["new_matchmaker_id"] = new_matchmaker_id;
  data["new_matchmaker_name"] = std::string(new_matchmaker_name);
  data["backfill_version"] = backfill_version;
  return new_sync_event("member_transferred", std::move(data), sender_id);
}

ClientDeliveryOutcome delivery_outcome(std::int64_t client_id, std::optional<std::string> client_uid,
                                       std::int64_t receiver_id,
                                       const std::unordered_map<std::string, DeliveryReceipt>& receipts) {
  // The uid is moved into the outcome here, so the code below must read outcome.client_uid and not
  // the parameter.
  ClientDeliveryOutcome outcome{.client_id = client_id, .client_uid = std::move(client_uid), .receiver_id = receiver_id};
  // Receipts are keyed by uid, so a client without one cannot be matched and keeps the default
  // state, as does a client with no receipt.
  if (!outcome.client_uid) return outcome;
  if (auto it = receipts.find(*outcome.client_uid); it != receipts.end()) {
    outcome.state = it->second.state;
    outcome.reason = it->second.reason;
  }
  return outcome;
}

nlohmann::ordered_json delivery_outcome_json(const ClientDeliveryOutcome& outcome) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output keys.
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["clientId"] = outcome.client_id;
  row["clientUid"] = outcome.client_uid ? nlohmann::ordered_json(*outcome.client_uid) : nullptr;
  row["receiverId"] = outcome.receiver_id;
  row["state"] = std::string(delivery_state_text(outcome.state));
  if (outcome.reason) {
    row["reason"] = std::string(defer_reason_code(*outcome.reason));
    row["diagnostic"] = std::string(defer_reason_user_text(*outcome.reason));
  } else {
    // Both keys are written even without a reason, so every row has the same six keys.
    row["reason"] = nullptr;
    row["diagnostic"] = nullptr;
  }
  return row;
}

nlohmann::ordered_json delivery_report_json(std::span<const ClientDeliveryOutcome> outcomes) {
  // Starting from an array makes an empty span give [] instead of null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& outcome : outcomes) rows.push_back(delivery_outcome_json(outcome));
  return rows;
}

}  // namespace corvalen::sync
