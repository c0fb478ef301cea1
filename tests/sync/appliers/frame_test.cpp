// The applier frame on a real account database: the claim that makes an event land once, what the
// claim row records, the dispatch of types without an applier here, the rollback of everything an
// event did when it does not apply, and the backfill mark of backfill deliveries.
#include "applier_fixture.hpp"

#include "sync/appliers/apply_outcome.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Kind = sync::ApplyOutcome::Kind;

json member_data(const std::string& client_uid, std::int64_t owner = kMe) {
  return {{"client_uid", client_uid}, {"matchmaker_id", owner}, {"name", "张三"}, {"updated_at", "2026-02-01 09:00:00"}};
}

TEST_F(AppliersTest, AnEventLandsOnceHoweverOftenItIsApplied) {
  auto e = event("member_created", member_data("c-1"));
  ASSERT_TRUE(apply(e).is_applied()) << describe(apply(e));
  // The second application finds the claim and changes nothing: no second row, no second notice.
  EXPECT_EQ(apply(e), sync::ApplyOutcome::applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 1);

  // A claim committed by another call just before this one: Applied, not quarantined, nothing applied.
  auto raced = event("member_created", member_data("c-2"));
  conn.execute("INSERT INTO applied_sync_events (event_id, sender_id, event_type, lamport_clock) VALUES (?, 1, 'x', 0)",
               raced.event_id)
      .value();
  EXPECT_EQ(apply(raced), sync::ApplyOutcome::applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-2'"), 0);
}

TEST_F(AppliersTest, TheClaimRowRecordsTheSenderSideIdAndTheCrossDeviceKey) {
  struct Case {
    const char* name;
    json extra;
    std::optional<std::int64_t> member_id;
  };
  const Case cases[] = {
      {"id wins over member_id", {{"id", 5}, {"member_id", 6}}, 5},
      {"a non-integer id falls back", {{"id", "5"}, {"member_id", 6}}, 6},
      {"neither", json::object(), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json data = member_data("c-claim-" + std::to_string(++n));
    data.update(c.extra);
    auto e = event("member_created", data);
    e.lamport_clock = 42;
    ASSERT_TRUE(apply(e).is_applied());
    auto st = conn.prepare("SELECT member_id, client_uid, sender_id, event_type, lamport_clock FROM applied_sync_events "
                           "WHERE event_id = ?")
                  .value();
    st.bind(1, e.event_id);
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.get_opt_int(0), c.member_id);
    EXPECT_EQ(st.get_opt_text(1), data["client_uid"].get<std::string>());
    EXPECT_EQ(st.get_int(2), kBoss);
    EXPECT_EQ(st.get_text(3), "member_created");
    EXPECT_EQ(st.get_int(4), 42);
  }

  // A key rotation with an empty client_uid text is claimed with NULL.
  auto rotation = event("key_rotation", {{"ephemeral_public_key", std::string(64, 'a')}, {"client_uid", ""}});
  ASSERT_TRUE(apply(rotation).is_applied()) << describe(apply(rotation));
  EXPECT_EQ(text("SELECT client_uid FROM applied_sync_events WHERE event_type = 'key_rotation'"), std::nullopt);
}

TEST_F(AppliersTest, UnknownTypesStayUnappliedWithoutAClaim) {
  auto outcome = apply(event("no_such_type", {{"work_order_uid", "wo-1"}, {"client_uid", "c-1"}}));
  EXPECT_EQ(outcome, sync::ApplyOutcome::failed("Unknown event type: no_such_type"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 0);
}

TEST_F(AppliersTest, AnEventThatDoesNotApplyLeavesNothingBehind) {
  // Rejected: the claim goes with it, so a later re-delivery runs the whole pipeline again.
  auto rejected = event("member_created", {{"client_uid", "c-9"}});
  EXPECT_EQ(apply(rejected).kind, Kind::Rejected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 0);

  // A statement failing late in an applier: the custody change, the placeholder owner, the
  // forgotten backfill mark and the claim all roll back together.
  put_member("c-out", kMe, "李四");
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-out', 3)").value();
  conn.exec("CREATE TRIGGER no_notices BEFORE INSERT ON notifications BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
      .value();
  auto transfer = event("member_transferred", {{"client_uid", "c-out"}, {"new_matchmaker_id", 77}});
  auto outcome = apply(transfer);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_NE(outcome.message.find("Failed to write transfer-out notification: disk says no"), std::string::npos)
      << outcome.message;
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-out'"), kMe);
  EXPECT_EQ(count("SELECT COUNT(*) FROM matchmakers WHERE id = 77"), 0);
  EXPECT_EQ(count("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'c-out'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 0);

  // Once the fault is gone the same event applies.
  conn.exec("DROP TRIGGER no_notices").value();
  EXPECT_TRUE(apply(transfer).is_applied()) << describe(apply(transfer));
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-out'"), 77);
}

TEST_F(AppliersTest, BackfillDeliveriesRaiseTheClientsMarkAndNothingElseDoes) {
  put_member("c-bf", kMe);
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-bf', 7)").value();
  auto delivery = [&](std::string id, json extra, std::string type = "member_deleted") {
    json data = {{"client_uid", "c-bf"}, {"matchmaker_id", kMe}};
    data.update(extra);
    auto e = event(type, data);
    e.event_id = std::move(id);
    return e;
  };
  auto mark = [&] { return count("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'c-bf'"); };

  ASSERT_TRUE(apply(delivery("c-bf-bf5@10", {{"backfill_version", 5}})).is_applied());
  EXPECT_EQ(mark(), 7);  // never lowered
  ASSERT_TRUE(apply(delivery("c-bf-bf9@10", {{"backfill_version", 9}})).is_applied());
  EXPECT_EQ(mark(), 9);
  ASSERT_TRUE(apply(delivery("c-bf-bf11@10", json::object())).is_applied());  // no version in the payload
  ASSERT_TRUE(apply(delivery("plain-event-id", {{"backfill_version", 12}})).is_applied());
  EXPECT_EQ(mark(), 9);

  // A member_transferred with a backfill marker carries no member record: no mark.
  put_member("c-bf2", kMe);
  auto transfer = event("member_transferred", {{"client_uid", "c-bf2"}, {"new_matchmaker_id", kChild},
                                               {"backfill_version", 4}});
  transfer.event_id = "c-bf2-bf4@10";
  ASSERT_TRUE(apply(transfer).is_applied()) << describe(apply(transfer));
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_backfill_marks WHERE client_uid = 'c-bf2'"), 0);

  // Without any mark the first backfill delivery sets it, a negative version included.
  put_member("c-bf3", kMe);
  auto first = event("member_deleted", {{"client_uid", "c-bf3"}, {"matchmaker_id", kMe}, {"backfill_version", -2}});
  first.event_id = "c-bf3-bf1@10";
  ASSERT_TRUE(apply(first).is_applied());
  EXPECT_EQ(count("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'c-bf3'"), -2);
}

}  // namespace
}  // namespace corvalen::test
