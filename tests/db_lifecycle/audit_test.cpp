/*
 * Checks the audit trail and the slow-operation warning. The audit tests write through the account
 * database's pool and read the rows back over a separate connection, comparing column values and
 * the exact payload text. One write is spawned as an account task, so that test waits for the task
 * owner to go idle before it reads. The last test needs no database: it compares looked-up limits
 * and captures log lines on both sides of one limit.
 */
#include <gtest/gtest.h>

#include <regex>
#include <chrono>

#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "runtime/task_owner.hpp"
#include "support/account_db.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  // Declaration order matters: db is built from app and conn from db, and destruction runs in
  // reverse.
  test::TestApp app;
  test::AccountDb db{app, 4};
  db::Connection conn = db.connect();
  test::ScopedEnv no_sync_token{"SYNC_JWT_TOKEN", std::nullopt};
};

TEST_F(AuditTest, WritesOneRowWithNullsForWhatIsNotGiven) {
  // This JSON type already sorts its keys, so alpha precedes zeta before the write; the next test
  // covers unsorted input.
  nlohmann::json runtime_map = {{"zeta", 1}, {"alpha", 2}};
  ASSERT_TRUE(record_audit_event(db.pool(), "member.update", 4, std::string("17"), runtime_map));
  ASSERT_TRUE(record_audit_event(db.pool(), "salt.fetch", std::nullopt, std::nullopt, nlohmann::ordered_json::object()));
  // The ids are random, so rowid gives the order in which the two rows were inserted.
  auto st = conn.prepare("SELECT id, event_type, user_id, matcher_db_id, target_id, payload, created_at "
                         "FROM audit_log ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(std::regex_match(st->get_text(0),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(st->is_null(2));  // no stored login token
  EXPECT_EQ(st->get_int(3), 4);
  EXPECT_EQ(st->get_text(4), "17");
  EXPECT_EQ(st->get_text(5), R"({"alpha":2,"zeta":1})");
  EXPECT_TRUE(std::regex_match(st->get_text(6), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(st->is_null(3));
  EXPECT_TRUE(st->is_null(4));
}

TEST_F(AuditTest, PayloadBuiltInAnotherOrderIsStoredInByteOrder) {
  // ordered_json keeps insertion order (to, from, detail), so the sorted text can only come from
  // the write. Nested keys are sorted too, while the array stays [3,1].
  nlohmann::ordered_json payload;
  payload["to"] = 8;
  payload["from"] = 7;
  payload["detail"] = {{"zeta", 1}, {"alpha", nlohmann::ordered_json::array({3, 1})}};
  ASSERT_TRUE(record_audit_event(db.pool(), "admin.client.batch_transfer", 4, std::nullopt, payload));
  EXPECT_EQ(conn.query_text("SELECT payload FROM audit_log")->value_or(""),
            R"({"detail":{"alpha":[3,1],"zeta":1},"from":7,"to":8})");
}

TEST_F(AuditTest, AiInvocationPayloadKeepsItsOrderAndSpawnedWritesLand) {
  audit_ai_invocation(db.pool(), "parse_client_text", 1200, false, 3);
  // The write is the account's background task.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(conn.query_text("SELECT payload FROM audit_log WHERE event_type = 'ai.invoked' AND matcher_db_id IS NULL "
                            "AND target_id IS NULL")
                ->value_or(""),
            R"({"candidate_count":3,"duration_ms":1200,"feature":"parse_client_text","status":"failed"})");
}

TEST_F(AuditTest, AClosedDatabaseFailsTheWriteWithoutARow) {
  auto pool = db.pool();
  app.shared_pool->take();
  pool->close_and_wait();
  EXPECT_FALSE(record_audit_event(pool, "member.create", 4, std::nullopt, nlohmann::ordered_json::object()));
}

TEST(SlowOperations, LimitsAreLookedUpExactlyAndOnlyExceedingWarns) {
  EXPECT_EQ(slow_op_threshold_ms("get_member_by_id"), 50u);
  EXPECT_EQ(slow_op_threshold_ms("batch_ai_scoring"), 10000u);
  // A different case or a missing last letter matches no entry and gets 500.
  EXPECT_EQ(slow_op_threshold_ms("Get_member_by_id"), 500u);
  EXPECT_EQ(slow_op_threshold_ms("get_member_by_i"), 500u);
  log::Capture cap;
  // 50 equals the limit and stays silent; 51 is the first value that warns.
  warn_if_slow("get_member_by_id", 50, "corvalen::commands::crm::crm_core");
  EXPECT_TRUE(cap.lines().empty());
  warn_if_slow("get_member_by_id", 51, "corvalen::commands::crm::crm_core");
  EXPECT_TRUE(cap.contains("[corvalen::commands::crm::crm_core][WARN] [性能告警] get_member_by_id 耗时 51ms (阈值 50ms)"))
      << (cap.lines().empty() ? "" : cap.lines()[0]);
}

}  // namespace
}  // namespace corvalen
