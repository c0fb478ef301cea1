// The "member_transferred" body and the per-client delivery report.
#include <gtest/gtest.h>

#include "sync/client_transfer.hpp"

namespace corvalen::test {
namespace {

using sync::ClientDeliveryOutcome;
using sync::DeferReason;
using sync::DeliveryReceipt;
using sync::DeliveryState;

TEST(ClientTransfer, TransferBodyHoldsIntegersAndSortedKeys) {
  // The arguments land as previous owner 3, new owner 7, an empty new name, backfill version 4 and
  // sender 9; the sender goes into the event itself, not into the body.
  auto event = sync::member_transferred_payload("c-1", 3, 7, "", 4, 9);
  EXPECT_EQ(event.event_type, "member_transferred");
  EXPECT_EQ(event.sender_id, 9);
  EXPECT_EQ(event.lamport_clock, 0);
  EXPECT_TRUE(event.data["previous_matchmaker_id"].is_number_integer());
  EXPECT_TRUE(event.data["new_matchmaker_id"].is_number_integer());
  // Comparing the dumped text pins key order and number form together: an id stored as a double
  // would print as 3.0, and the empty name must stay as "" rather than be dropped.
  EXPECT_EQ(event.data.dump(),
            R"({"backfill_version":4,"client_uid":"c-1","new_matchmaker_id":7,"new_matchmaker_name":"",)"
            R"("previous_matchmaker_id":3})");
}

TEST(ClientTransfer, ReportRowsFollowTheReceipts) {
  std::unordered_map<std::string, DeliveryReceipt> receipts{
      {"c-delivered", {DeliveryState::Delivered, std::nullopt}},
      {"c-held", {DeliveryState::Pending, DeferReason::AwaitingHandover}},
  };
  // Clients 3 and 4 reach the same answer by different routes: "c-missing" has a uid that the map
  // lacks, while client 4 has no uid to look up.
  std::vector<ClientDeliveryOutcome> rows{
      sync::delivery_outcome(1, "c-delivered", 5, receipts),
      sync::delivery_outcome(2, "c-held", 5, receipts),
      sync::delivery_outcome(3, "c-missing", 5, receipts),
      sync::delivery_outcome(4, std::nullopt, 5, receipts),
  };
  auto json = sync::delivery_report_json(rows);
  // The keys are expected in page order, not alphabetical, so the report has to keep insertion
  // order.
  EXPECT_EQ(json[0].dump(),
            R"({"clientId":1,"clientUid":"c-delivered","receiverId":5,"state":"delivered","reason":null,)"
            R"("diagnostic":null})");
  EXPECT_EQ(json[1]["state"], "pending");
  EXPECT_EQ(json[1]["reason"], "awaiting_handover");
  EXPECT_EQ(json[1]["diagnostic"], "等待接手方确认收到客户资料，确认后自动送达");
  for (int i : {2, 3}) {
    EXPECT_EQ(json[i]["state"], "unknown");
    EXPECT_TRUE(json[i]["reason"].is_null());
    EXPECT_TRUE(json[i]["diagnostic"].is_null());
  }
  EXPECT_TRUE(json[3]["clientUid"].is_null());
  // An empty report must still be an array; a default-constructed json value would dump as "null".
  EXPECT_EQ(sync::delivery_report_json({}).dump(), "[]");
}

}  // namespace
}  // namespace corvalen::test
