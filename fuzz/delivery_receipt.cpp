// The receipt of a member event sent to another account, written from the event's plaintext: the
// first byte of the input chooses the receipt state and the deferral reason, the rest is the
// plaintext. Written into an in-memory account database inside a transaction that is rolled back
// after each input. A member event naming a client leaves exactly the receipt that was written.
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/delivery_receipts.hpp"

namespace db = corvalen::db;
namespace csync = corvalen::sync;

namespace {

constexpr std::int64_t kSender = 10;
constexpr std::int64_t kReceiver = 20;

// The client the receipt is for, read the plain way: a member event whose data names a client.
std::optional<std::string> named_client(std::string_view payload) {
  auto event = corvalen::json_text::parse_or_discarded(payload);
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("event_type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t != "member_created" && t != "member_updated" && t != "member_deleted") return std::nullopt;
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return std::nullopt;
  auto uid = data->find("client_uid");
  if (uid == data->end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) return std::nullopt;
  return uid->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr csync::DeliveryState kStates[] = {csync::DeliveryState::Pending, csync::DeliveryState::Delivered,
                                              csync::DeliveryState::Failed, csync::DeliveryState::Unknown};
  const auto state = kStates[data[0] & 3];
  const int reason_pick = data[0] >> 2;  // 0..63; past the last reason: none
  std::optional<csync::DeferReason> reason;
  if (reason_pick <= static_cast<int>(csync::DeferReason::CustodyStale))
    reason = static_cast<csync::DeferReason>(reason_pick);
  auto payload = corvalen::fuzz::as_text(data + 1, size - 1);

  auto& conn = corvalen::fuzz::account_database();
  auto tx = db::Transaction::begin(conn);
  if (!tx) std::abort();
  csync::record_delivery_receipt(conn, payload, "e-1", kSender, kReceiver, state, reason);
  auto client = named_client(payload);
  if (!client) return 0;
  auto receipts = csync::read_delivery_receipts(conn, kReceiver, {*client});
  auto it = receipts.find(*client);
  if (state == csync::DeliveryState::Unknown) {
    if (it != receipts.end()) std::abort();  // "unknown" is never stored
  } else if (it == receipts.end() || it->second.state != state) {
    std::abort();
  }
  return 0;  // rolled back as the transaction goes out of scope
}
