// Reading delivery receipts back from client_delivery_states of a real account database.
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "sync/delivery_receipts.hpp"

namespace corvalen::test {
namespace {

using sync::DeferReason;
using sync::DeliveryState;

// Adds one row from sender 1. The ASSERT needs a void function and on failure ends only this
// helper, so the calling test would run on without the row.
void put(db::Connection& conn, const std::string& client, std::int64_t receiver, const std::string& state,
         std::optional<std::string> reason = std::nullopt) {
  ASSERT_TRUE(conn.execute(
      "INSERT INTO client_delivery_states (client_uid, sender_id, receiver_id, state, reason, correlation_id, event_id) "
      "VALUES (?, 1, ?, ?, ?, 'corr', 'ev')",
      client, receiver, state, reason));
}

TEST(DeliveryReceipts, ReadsOneReceiversReceiptsForTheListedClients) {
  TestApp app;
  AccountDb db(app, 1);
  auto conn = db.connect();
  put(conn, "c-delivered", 5, "delivered");
  put(conn, "c-other-receiver", 6, "pending", "network");
  put(conn, "c-pending", 5, "pending", "network");
  put(conn, "c-failed", 5, "failed", "permanent");
  // "flaky" is no known reason code: the row is still returned as Pending, just without a reason.
  put(conn, "c-bad-reason", 5, "pending", "flaky");
  // States match case-sensitively, and an unrecognised state drops the whole row, unlike an
  // unrecognised reason.
  put(conn, "c-case", 5, "Delivered");
  put(conn, "c-unknown", 5, "unknown");

  EXPECT_TRUE(sync::read_delivery_receipts(conn, 5, {}).empty());

  auto receipts = sync::read_delivery_receipts(
      conn, 5,
      {"c-delivered", "c-other-receiver", "c-missing", "c-pending", "c-failed", "c-bad-reason", "c-case", "c-unknown",
       "c-delivered"});
  // Nine entries name eight distinct clients; the other receiver's row, the missing one and the
  // miscased one fall out, leaving 5.
  EXPECT_EQ(receipts.size(), 5u);
  auto is = [&](const std::string& client, DeliveryState state, std::optional<DeferReason> reason) {
    SCOPED_TRACE(client);
    auto it = receipts.find(client);
    ASSERT_NE(it, receipts.end());
    EXPECT_EQ(it->second.state, state);
    EXPECT_EQ(it->second.reason, reason);
  };
  is("c-delivered", DeliveryState::Delivered, std::nullopt);
  is("c-pending", DeliveryState::Pending, DeferReason::Network);
  is("c-failed", DeliveryState::Failed, DeferReason::Permanent);
  is("c-bad-reason", DeliveryState::Pending, std::nullopt);
  // A stored "unknown" yields an entry, whereas a client without a usable row is absent from the
  // map.
  is("c-unknown", DeliveryState::Unknown, std::nullopt);
  EXPECT_FALSE(receipts.contains("c-other-receiver"));
  EXPECT_FALSE(receipts.contains("c-missing"));
  EXPECT_FALSE(receipts.contains("c-case"));

  // A failing read presents every client as unknown.
  ASSERT_TRUE(conn.exec("DROP TABLE client_delivery_states"));
  EXPECT_TRUE(sync::read_delivery_receipts(conn, 5, {"c-delivered"}).empty());
}

TEST(DeliveryReceipts, EveryReasonCodeReadsBackAsItself) {
  // The range relies on CustodyStale having the highest value; a reason added after it would go
  // untested until this bound moves.
  for (int i = 0; i <= static_cast<int>(DeferReason::CustodyStale); ++i) {
    auto reason = static_cast<DeferReason>(i);
    auto code = sync::defer_reason_code(reason);
    EXPECT_FALSE(code.empty());
    // Two reasons sharing a code would fail here, since parsing can return only one of them.
    EXPECT_EQ(sync::parse_defer_reason(code), reason) << code;
  }
  // The round trip would survive a renamed code, so one spelling is pinned literally.
  EXPECT_EQ(sync::defer_reason_code(DeferReason::AwaitingHandover), "awaiting_handover");
  EXPECT_FALSE(sync::parse_defer_reason("Network"));
}

}  // namespace
}  // namespace corvalen::test
