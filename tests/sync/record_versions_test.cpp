// The version store: the canonical time form, the one order of versions, keeping the greater
// version, and the local clock that every received version raises, on a real migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/record_versions.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

using sync::RecordKind;
using sync::RecordVersion;

TEST(RecordVersionTime, EveryRfc3339FormOfOneInstantHasOneText) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-03-01T04:00:00Z", "2026-03-01T04:00:00.000000000Z"},
           {"2026-03-01T04:00:00+00:00", "2026-03-01T04:00:00.000000000Z"},
           {"2026-03-01T12:00:00.5+08:00", "2026-03-01T04:00:00.500000000Z"},
           {"2026-03-01t04:00:00.123456789z", "2026-03-01T04:00:00.123456789Z"},
           {"2026-03-01T04:00:00.1234567891Z", "2026-03-01T04:00:00.123456789Z"},
           {"2026-02-28T23:30:00-05:00", "2026-03-01T04:30:00.000000000Z"},
           {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00.000000000Z"},
           {"2261-12-31T23:59:59.999999999Z", "2261-12-31T23:59:59.999999999Z"},
           {"0000-01-01T00:30:00+01:00", std::nullopt},  // outside what the instant holds
           {"9999-01-01T00:00:00Z", std::nullopt},
           {"2026-03-01 04:00:00", std::nullopt},
           {"2026-02-30T04:00:00Z", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(sync::canonical_version_time(std::string_view(c.text)), c.canonical) << c.text;
  }
}

TEST(RecordVersionOrder, ClockThenTimeThenOriginAsEveryDeviceSortsThem) {
  const RecordVersion a{5, "2026-03-01T04:00:00.000000000Z", 9};
  // A greater clock wins over a later time; equal clocks fall to the time, then the origin.
  EXPECT_LT(a, (RecordVersion{6, "2025-01-01T00:00:00.000000000Z", 1}));
  EXPECT_LT(a, (RecordVersion{5, "2026-03-01T04:00:00.000000001Z", 1}));
  EXPECT_LT(a, (RecordVersion{5, "2026-03-01T04:00:00.000000000Z", 10}));
  EXPECT_LT((RecordVersion{5, "", 99}), a);  // an unreadable time sorts first
  EXPECT_EQ(a, (RecordVersion{5, "2026-03-01T04:00:00.000000000Z", 9}));

  // The envelope's own fields, in whatever form the sender wrote its time.
  sync::SyncEvent event{"member_created", "e-1", 5, "2026-03-01T12:00:00+08:00", 9, nullptr};
  EXPECT_EQ(sync::event_version(event), a);
  event.timestamp = "yesterday";
  EXPECT_EQ(sync::event_version(event).time, "");
}

TEST(RecordVersionJson, ReadsBackWhatItWritesAndRefusesBrokenForms) {
  const RecordVersion v{7, "2026-03-01T04:00:00.250000000Z", 3};
  EXPECT_EQ(sync::version_from_json(sync::version_json(v)), v);
  EXPECT_EQ(sync::version_from_json({{"lamport", 7}, {"time", "2026-03-01T12:00:00.25+08:00"}, {"origin", 3}}), v);
  for (const nlohmann::json& broken : {
           nlohmann::json(nullptr),
           nlohmann::json{{"lamport", -1}, {"time", "2026-03-01T04:00:00Z"}, {"origin", 3}},
           nlohmann::json{{"lamport", 1.5}, {"time", "2026-03-01T04:00:00Z"}, {"origin", 3}},
           nlohmann::json{{"lamport", 18446744073709551615ull}, {"time", "2026-03-01T04:00:00Z"}, {"origin", 3}},
           nlohmann::json{{"lamport", 1}, {"time", "2026-03-01 04:00:00"}, {"origin", 3}},
           nlohmann::json{{"lamport", 1}, {"origin", 3}},
           nlohmann::json{{"lamport", 1}, {"time", "2026-03-01T04:00:00Z"}, {"origin", "3"}},
       }) {
    EXPECT_FALSE(sync::version_from_json(broken)) << broken.dump();
  }
}

class RecordVersionStoreTest : public ::testing::Test {
 protected:
  TestApp app;
  AccountDb db{app, 4};
  db::Connection conn = db.connect();
};

TEST_F(RecordVersionStoreTest, TheStoreKeepsTheGreaterVersionPerField) {
  const RecordVersion older{3, "2026-03-01T04:00:00.000000000Z", 2};
  const RecordVersion newer{3, "2026-03-01T04:00:01.000000000Z", 2};
  EXPECT_TRUE(*sync::store_record_version(conn, RecordKind::Member, "c-1", "notes", older));
  EXPECT_TRUE(*sync::store_record_version(conn, RecordKind::Member, "c-1", "notes", newer));
  EXPECT_FALSE(*sync::store_record_version(conn, RecordKind::Member, "c-1", "notes", older));
  EXPECT_FALSE(*sync::store_record_version(conn, RecordKind::Member, "c-1", "notes", newer));
  EXPECT_TRUE(*sync::store_record_version(conn, RecordKind::Member, "c-1", sync::kWholeRecord, older));
  // The same uid as a work order is another record.
  EXPECT_TRUE(*sync::store_record_version(conn, RecordKind::WorkOrder, "c-1", sync::kWholeRecord, older));

  EXPECT_EQ(*sync::load_record_version(conn, RecordKind::Member, "c-1", "notes"), newer);
  EXPECT_EQ(*sync::load_record_version(conn, RecordKind::Member, "c-1"), older);
  EXPECT_FALSE(*sync::load_record_version(conn, RecordKind::Member, "c-1", "occupation"));
  auto all = *sync::load_record_versions(conn, RecordKind::Member, "c-1");
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("notes"), newer);
  EXPECT_EQ(all.at(""), older);

  ASSERT_TRUE(sync::forget_record_versions(conn, RecordKind::Member, "c-1"));
  EXPECT_TRUE(sync::load_record_versions(conn, RecordKind::Member, "c-1")->empty());
  EXPECT_TRUE(*sync::load_record_version(conn, RecordKind::WorkOrder, "c-1"));
}

TEST_F(RecordVersionStoreTest, ALocalEditIsOrderedAfterEverythingThisDeviceHasSeen) {
  // The outbound clock of the account, as the envelopes are stamped.
  ASSERT_TRUE(conn.execute("INSERT INTO sync_metadata (matchmaker_id, lamport_clock) VALUES (4, 10)"));
  auto first = sync::next_local_version(conn, 4);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->lamport, 11);
  EXPECT_EQ(first->origin, 4);
  EXPECT_EQ(first->time.size(), 30u);

  // A version received from a device far ahead: the next local edit comes after it, and the clock
  // the envelopes use follows.
  ASSERT_TRUE(*sync::store_record_version(conn, RecordKind::Member, "c-1", "notes",
                                          {40, "2026-03-01T04:00:00.000000000Z", 2}));
  EXPECT_EQ(sync::next_local_version(conn, 4)->lamport, 41);
  EXPECT_EQ(*conn.query_int("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = 4"), 41);

  // A received version that lost (so not stored) still raises the clock.
  ASSERT_TRUE(sync::observe_version(conn, 4, 60));
  EXPECT_EQ(sync::next_local_version(conn, 4)->lamport, 61);
  ASSERT_TRUE(sync::observe_version(conn, 4, 5));  // never lowers
  EXPECT_EQ(sync::next_local_version(conn, 4)->lamport, 62);

  // A device that never sent anything has no clock row yet: an applied event counts too.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO applied_sync_events (event_id, sender_id, event_type, lamport_clock) VALUES ('x', 2, 'member_created', 90)"));
  auto fresh = sync::next_local_version(conn, 7);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->lamport, 91);
  EXPECT_GT(*sync::next_local_version(conn, 7), *fresh);
}

TEST_F(RecordVersionStoreTest, AConflictRowNamesItsRecordAndBothVersionsAndTheHistoryShowsIt) {
  sync::RecordConflict member;
  member.record_uid = "c-1";
  member.field = "status";
  member.member_id = 5;
  member.event_id = "e-1";
  member.local = {8, "2026-03-01T04:00:00.000000000Z", 4};
  member.incoming = {7, "2026-03-01T04:00:02.000000000Z", 2};
  member.local_wins = true;
  ASSERT_TRUE(sync::log_record_conflict(conn, member));
  sync::RecordConflict order;
  order.kind = RecordKind::WorkOrder;
  order.record_uid = "wo-1";
  order.event_id = "e-2";
  order.local = {3, "", 4};
  order.incoming = {9, "2026-03-01T04:00:02.000000000Z", 2};
  ASSERT_TRUE(sync::log_record_conflict(conn, order));
  // An account's later save over its own earlier one (whose value a restore of its device had put
  // back under its form) stands against nobody: no row.
  sync::RecordConflict own_saves = member;
  own_saves.event_id = "e-3";
  own_saves.incoming = {9, "2026-03-01T04:00:03.000000000Z", 4};
  own_saves.local_wins = false;
  ASSERT_TRUE(sync::log_record_conflict(conn, own_saves));
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM sync_conflict_log WHERE event_id = 'e-3'"), 0);
  // Pinned times, so that the newest-first order of the history is fixed.
  ASSERT_TRUE(conn.execute("UPDATE sync_conflict_log SET resolved_at = '2026-03-01 12:00:0' || "
                           "CASE event_id WHEN 'e-1' THEN '1' ELSE '2' END"));

  auto reply = invoke(app, "get_conflict_history");
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_EQ(reply.value.size(), 2u);
  const auto& wo = reply.value[0];
  EXPECT_EQ(wo["memberId"], nullptr);
  EXPECT_EQ(wo["recordKind"], "work_order");
  EXPECT_EQ(wo["recordUid"], "wo-1");
  EXPECT_EQ(wo["fieldName"], "");
  EXPECT_EQ(wo["resolution"], "incoming_wins");
  const auto& client = reply.value[1];
  EXPECT_EQ(client["memberId"], 5);
  EXPECT_EQ(client["recordKind"], "member");
  EXPECT_EQ(client["fieldName"], "status");
  EXPECT_EQ(client["conflictType"], "concurrent_update");
  EXPECT_EQ(client["localLamportClock"], 8);
  EXPECT_EQ(client["incomingLamportClock"], 7);
  EXPECT_EQ(client["resolution"], "local_wins");
  EXPECT_EQ(*conn.query_text("SELECT local_timestamp || ' ' || incoming_timestamp FROM sync_conflict_log "
                             "WHERE event_id = 'e-1'"),
            "2026-03-01T04:00:00.000000000Z 2026-03-01T04:00:02.000000000Z");
}

}  // namespace
}  // namespace corvalen::test
