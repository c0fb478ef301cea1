// The conflict rule of received member updates and deletions against the versions held here,
// its log, and the record of the last apply outcome, on a real migrated account database.
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/event_subscriber/last_apply_outcome.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::test {
namespace {

class InboundDbTest : public ::testing::Test {
 protected:
  InboundDbTest() : db(app, 1), conn(db.connect()) {}

  // A ledger row for client "c-1" as the applier leaves it.
  void applied(const std::string& id, std::int64_t clock, const std::string& applied_at) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO applied_sync_events (event_id, sender_id, event_type, client_uid, lamport_clock, applied_at) "
        "VALUES (?, 2, 'member_updated', 'c-1', ?, ?)",
        id, clock, applied_at));
  }

  sync::SyncEvent incoming(std::string type, std::int64_t clock, std::string timestamp, std::int64_t sender = 2) {
    return sync::SyncEvent{std::move(type), "in-" + std::to_string(clock), clock, std::move(timestamp), sender,
                           nlohmann::json{{"client_uid", "c-1"}, {"id", 77}}};
  }

  std::optional<std::string> stored_outcome() { return *conn.query_text(
      "SELECT value FROM settings WHERE key = 'sync_last_apply_outcome'"); }

  TestApp app;
  AccountDb db;
  db::Connection conn;
};

TEST_F(InboundDbTest, TheOrderOfVersionsDecidesClockThenInstantThenSender) {
  // A local version applied at 12:00:00 local time, clock 7, from sender 2.
  auto noon = *timefmt::parse_local_db_time("2026-03-01 12:00:00");
  applied("old", 3, "2026-02-01 08:00:00");
  applied("local", 7, "2026-03-01 12:00:00");
  auto utc = [&](std::chrono::milliseconds offset) { return timefmt::rfc3339_utc(noon + offset); };
  using std::chrono::hours;
  using std::chrono::milliseconds;

  struct Case {
    std::string type;
    std::int64_t clock;
    std::string timestamp;
    std::int64_t sender;
    bool conflict;  // the local version wins every conflict
    std::string conflict_type;
  };
  for (const Case& c : std::vector<Case>{
           {"member_updated", 8, utc({}), 2, false, ""},
           {"member_updated", 6, utc(hours(5)), 2, true, "concurrent_update"},
           // A delete is ordered against the status alone: an applied change of anything else
           // does not stand against it.
           {"member_deleted", 6, utc({}), 2, false, ""},
           // Equal clocks: the two times as instants, whatever form each is written in.
           {"member_updated", 7, utc(milliseconds(500)), 2, false, ""},
           {"member_updated", 7, utc(milliseconds(-1)), 2, true, "concurrent_update"},
           // Equal instants: the sender; the same sender is the same version again.
           {"member_updated", 7, utc({}), 3, false, ""},
           {"member_updated", 7, utc({}), 2, true, "concurrent_update"},
           {"member_updated", 7, utc({}), 1, true, "concurrent_update"},
       }) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.clock) + " " + c.timestamp + " " + std::to_string(c.sender));
    auto conflict = sync::check_member_conflict(db.pool(), incoming(c.type, c.clock, c.timestamp, c.sender));
    ASSERT_EQ(conflict.has_value(), c.conflict);
    if (!conflict) continue;
    EXPECT_TRUE(conflict->local_wins);
    EXPECT_EQ(sync::conflict_type_text(conflict->conflict_type), c.conflict_type);
    EXPECT_EQ(conflict->local_lamport_clock, 7);
    EXPECT_EQ(conflict->local_timestamp, sync::canonical_version_time(noon));
    EXPECT_EQ(conflict->incoming_timestamp, sync::canonical_version_time(std::string_view(c.timestamp)));
    EXPECT_EQ(conflict->member_id, 77);  // no local row: the payload's id
  }

  // A local edit (a stored field version) newer than anything applied counts too.
  ASSERT_TRUE(*sync::store_record_version(conn, sync::RecordKind::Member, "c-1", "status",
                                          {9, "2026-03-01T03:00:00.000000000Z", 1}));
  auto behind = sync::check_member_conflict(db.pool(), incoming("member_updated", 8, utc({})));
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->local_lamport_clock, 9);
  // That version is of the status: a delete ordered before it loses, one after it does not.
  auto deleted = sync::check_member_conflict(db.pool(), incoming("member_deleted", 8, utc({})));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(sync::conflict_type_text(deleted->conflict_type), "update_vs_delete");
  EXPECT_EQ(deleted->local_lamport_clock, 9);
  EXPECT_FALSE(sync::check_member_conflict(db.pool(), incoming("member_deleted", 10, utc({}))));

  // Nothing held for the client, or no client uid at all: no conflict.
  auto other = incoming("member_updated", 1, utc({}));
  other.data["client_uid"] = "c-2";
  EXPECT_FALSE(sync::check_member_conflict(db.pool(), other));
  other.data.erase("client_uid");
  EXPECT_FALSE(sync::check_member_conflict(db.pool(), other));
}

TEST_F(InboundDbTest, AConflictIsLoggedWithTheLocalMemberAndAFailedWriteOnlyLogs) {
  ASSERT_TRUE(conn.execute("INSERT INTO members (id, name, client_uid, matchmaker_id) VALUES (5, '甲', 'c-1', 1)"));
  applied("local", 7, "2026-03-01 12:00:00");
  auto conflict = sync::check_member_conflict(db.pool(), incoming("member_updated", 6, "2026-03-01T04:00:00+00:00"));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->member_id, 5);

  log::Capture lines;
  sync::log_sync_conflict("Sync", db.pool(), *conflict, sync::kLocalWinsConsequence);
  auto st = conn.prepare(
      "SELECT conflict_id, event_id, member_id, conflict_type, local_lamport_clock, incoming_lamport_clock, "
      "local_timestamp, incoming_timestamp, resolution, resolved_at, record_kind, record_uid FROM sync_conflict_log");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->get_text(0), conflict->conflict_id);
  EXPECT_EQ(st->get_text(1), "in-6");
  EXPECT_EQ(st->get_int(2), 5);
  EXPECT_EQ(st->get_text(3), "concurrent_update");
  EXPECT_EQ(st->get_int(4), 7);
  EXPECT_EQ(st->get_int(5), 6);
  EXPECT_EQ(st->get_text(6), sync::canonical_version_time(*timefmt::parse_local_db_time("2026-03-01 12:00:00")));
  EXPECT_EQ(st->get_text(7), "2026-03-01T04:00:00.000000000Z");
  EXPECT_EQ(st->get_text(8), "local_wins");
  EXPECT_FALSE(st->get_text(9).empty());
  EXPECT_EQ(st->get_text(10), "member");
  EXPECT_EQ(st->get_text(11), "c-1");
  EXPECT_TRUE(lines.contains("[Sync] Conflict logged: in-6 (concurrent_update) → local_wins"));

  // The same conflict id again: the insert fails, and only the error line says so.
  sync::log_sync_conflict("Sync", db.pool(), *conflict, sync::kLocalWinsConsequence);
  EXPECT_TRUE(lines.contains("[Sync] 冲突账未记上（事件 in-6，本条冲突的后果：本机版本保留，传入载荷已丢弃"));
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM sync_conflict_log"), 1);
}

TEST_F(InboundDbTest, TheLastOutcomeIsRewrittenOnlyWhenFailuresOrTheErrorChange) {
  sync::record_last_apply_outcome(db.pool(), {0, 0, 0}, std::nullopt);
  std::string text = *stored_outcome();
  EXPECT_TRUE(text.starts_with(R"({"applied":0,"at":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(+00:00","error":null,"failed":0,"skipped":0})")) << text;

  // Same failed count and no error: nothing written, "applied" keeps the earlier round's figure.
  sync::record_last_apply_outcome(db.pool(), {5, 1, 0}, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(*stored_outcome())["applied"], 0);

  std::string long_error(250, 'x');
  sync::record_last_apply_outcome(db.pool(), {0, 0, 3}, long_error);
  auto failing = nlohmann::json::parse(*stored_outcome());
  EXPECT_EQ(failing["failed"], 3);
  EXPECT_EQ(failing["error"], std::string(200, 'x') + "…");
  ASSERT_TRUE(conn.execute("UPDATE settings SET value = json_set(value, '$.at', 'kept') WHERE key = ?",
                           sync::kLastApplyOutcomeKey));
  sync::record_last_apply_outcome(db.pool(), {1, 0, 3}, long_error);
  EXPECT_EQ(nlohmann::json::parse(*stored_outcome())["at"], "kept");

  // A different error, a stored count that is not an integer, a value that is not JSON: rewritten.
  sync::record_last_apply_outcome(db.pool(), {0, 0, 3}, std::string("other"));
  EXPECT_EQ(nlohmann::json::parse(*stored_outcome())["error"], "other");
  ASSERT_TRUE(conn.execute("UPDATE settings SET value = '{\"failed\":2.0,\"error\":null}' WHERE key = ?",
                           sync::kLastApplyOutcomeKey));
  sync::record_last_apply_outcome(db.pool(), {0, 0, 2}, std::nullopt);
  EXPECT_NE(nlohmann::json::parse(*stored_outcome())["at"], nullptr);
  ASSERT_TRUE(conn.execute("UPDATE settings SET value = 'garbage' WHERE key = ?", sync::kLastApplyOutcomeKey));
  sync::record_last_apply_outcome(db.pool(), {0, 0, 0}, std::nullopt);
  auto recovered = nlohmann::json::parse(*stored_outcome());
  EXPECT_EQ(recovered["failed"], 0);
  EXPECT_TRUE(recovered["error"].is_null());
}

}  // namespace
}  // namespace corvalen::test
