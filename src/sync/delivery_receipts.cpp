#include "sync/delivery_receipts.hpp"

#include <array>

#include "db/sql_text.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::delivery_receipts";

constexpr std::array<std::pair<DeliveryState, std::string_view>, 4> kStates = {{
    {DeliveryState::Pending, "pending"},
    {DeliveryState::Delivered, "delivered"},
    {DeliveryState::Failed, "failed"},
    {DeliveryState::Unknown, "unknown"},
}};

constexpr std::array<std::pair<DeferReason, std::string_view>, 13> kReasons = {{
    {DeferReason::KeyRotation, "key_rotation"},
    {DeferReason::Network, "network"},
    {DeferReason::PeerUnregistered, "peer_unregistered"},
    {DeferReason::ServerError, "server_error"},
    {DeferReason::Permanent, "permanent"},
    {DeferReason::NoRecipient, "no_recipient"},
    {DeferReason::OwnershipGate, "ownership_gate"},
    {DeferReason::KeyUnavailable, "key_unavailable"},
    {DeferReason::UndecodablePayload, "undecodable_payload"},
    {DeferReason::LocalStorage, "local_storage"},
    {DeferReason::AwaitingHandover, "awaiting_handover"},
    {DeferReason::AccountDisabled, "account_disabled"},
    {DeferReason::CustodyStale, "custody_stale"},
}};

template <typename Table, typename Value>
std::string_view text_of(const Table& table, Value v) {
  for (const auto& [value, text] : table)
    if (value == v) return text;
  return {};
}

template <typename Value, typename Table>
std::optional<Value> value_of(const Table& table, std::string_view text) {
  for (const auto& [value, t] : table)
    if (t == text) return value;
  return std::nullopt;
}

}  // namespace

std::string_view delivery_state_text(DeliveryState state) { return text_of(kStates, state); }
std::optional<DeliveryState> parse_delivery_state(std::string_view text) {
  return value_of<DeliveryState>(kStates, text);
}
std::string_view defer_reason_code(DeferReason reason) { return text_of(kReasons, reason); }
std::optional<DeferReason> parse_defer_reason(std::string_view code) { return value_of<DeferReason>(kReasons, code); }

std::unordered_map<std::string, DeliveryReceipt> read_delivery_receipts(db::Connection& conn, std::int64_t receiver_id,
                                                                        const std::vector<std::string>& client_uids) {
  std::unordered_map<std::string, DeliveryReceipt> out;
  if (client_uids.empty()) return out;
  auto fail = [&](const std::string& error) {
    log::warn(kTarget, "[Sync] 读取投递回执失败（receiver={}），本次一律按未知呈现: {}", receiver_id, error);
    out.clear();
    return out;
  };
  auto st = conn.prepare(
      "SELECT client_uid, state, reason FROM client_delivery_states\n"
      "          WHERE receiver_id = ? AND client_uid IN (" +
      db::sql_placeholders(client_uids.size(), ",") + ")");
  if (!st) return fail(st.error());
  st->bind(1, receiver_id);
  for (std::size_t i = 0; i < client_uids.size(); ++i) st->bind(static_cast<int>(i + 2), client_uids[i]);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string client = st->get_text(0);
    std::string state_text = st->get_text(1);
    auto state = parse_delivery_state(state_text);
    if (!state) {
      log::warn(kTarget, "[Sync] 投递回执里出现无法识别的状态 {}（client={}），按未知处理", state_text, client);
      continue;
    }
    std::optional<DeferReason> reason;
    if (auto code = st->get_opt_text(2)) {
      reason = parse_defer_reason(*code);
      if (!reason) log::warn(kTarget, "[Sync] 投递回执里出现无法识别的原因 {}（client={}），按无原因处理", *code, client);
    }
    out.insert_or_assign(std::move(client), DeliveryReceipt{*state, reason});
  }
  return out;
}

}  // namespace corvalen::sync
