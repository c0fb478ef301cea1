// The migration runner against real SQLite files: a fresh database, an up-to-date one, repaired
// and unknown ledger rows, partial and failing migrations, and databases that stopped after
// every single migration.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/embedded_migrations.hpp"
#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"
#include "support/schema_listing.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvalen::db {
namespace {

using test::migrations_before;
using test::open_pool;
using test::query_rows;
using test::schema_listing;
using test::TempDir;

std::span<const EmbeddedMigration> all_migrations() { return embedded_migrations(); }

// A fatal assertion in here leaves only this helper, so a caller goes on after a failed statement
// with the failure recorded against its test.
void exec(const PoolHandle& pool, std::string_view sql) {
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
}

// Needs a query that gives one integer. A failed query and an empty result both throw, because
// gtest's ASSERT macros can't be used in a function that returns a value; gtest reports the
// exception as a failure of the running test.
std::int64_t count(const PoolHandle& pool, std::string_view sql) {
  auto conn = pool->acquire();
  auto n = (*conn)->query_int(sql);
  if (!n || !*n) throw std::runtime_error(fmt::format("{}: {}", sql, n ? "no row" : n.error()));
  return **n;
}

// The runner's own records that reach the log (Info and above).
std::vector<std::string> db_log_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    // Looking for the prefix at position 0 only keeps out records of other modules that merely
    // mention the tag further on.
    if (l.rfind("[corvalen::db]", 0) == 0) out.push_back(l);
  }
  return out;
}

// The bytes of the database and its write-ahead log: equal bytes mean nothing was written.
std::string file_state(const TempDir& dir) {
  std::string out;
  // The shared-memory file is left out because plain readers may change it. The separator is added
  // even for a missing file, so a missing log and an empty one count as the same state, and bytes
  // that move from the log into the database still show as a change.
  for (const char* suffix : {"", "-wal"}) {
    auto p = dir.path() / (std::string(test::kTestDatabaseName) + suffix);
    if (std::filesystem::exists(p)) out += test::read_file(p);
    out += "\n--\n";
  }
  return out;
}

// Includes installed_on and execution_time so that a row written again with the same checksum
// still differs. The checksum is a blob, so hex() makes it printable, and the ORDER BY makes two
// listings comparable as plain strings.
std::string ledger(const PoolHandle& pool) {
  return query_rows(pool, "SELECT version, description, installed_on, success, hex(checksum), execution_time "
                    "FROM _schema_migrations ORDER BY version");
}

// The list the program must carry, as the schema's history fixes it: version and description.
TEST(MigrationList, HoldsEveryMigrationInOrderWithItsDescriptionAndNoTransactionOfItsOwn) {
  // Written out by hand instead of derived from the embedded list, so a migration that is added,
  // renamed or reordered fails here until this table is changed too. Versions are compared as
  // plain integers and need not be real dates: 20260931000000 is a valid one.
  const std::vector<std::pair<std::int64_t, std::string_view>> expected = {
      {20260405000000, "init"},
      {20260410000000, "add sync tables"},
      {20260412000000, "add performance indexes"},
      {20260416000000, "add last active at"},
      {20260422000000, "migrate to activity logs"},
      {20260513000000, "member folders"},
      {20260513000001, "add target member index"},
      {20260517000000, "add key rotation columns"},
      {20260521000000, "drop members folder id"},
      {20260601000000, "add work order notes"},
      {20260608000000, "matchmaker role check"},
      {20260608000001, "add owner matchmaker index"},
      {20260608000002, "add work order member indexes"},
      {20260617000000, "add service record expiry"},
      {20260622000000, "drop city use residence"},
      {20260623000000, "add content hash to attachments"},
      {20260625000000, "add deep analysis results"},
      {20260627000000, "deep analysis unique constraint"},
      {20260627000001, "work order score nullable"},
      {20260706000000, "fix deep analysis score delta"},
      {20260706000001, "backfill work order activity log"},
      {20260810000000, "drop tracking events"},
      {20260810000001, "add audit log table"},
      {20260831000000, "drop matchmaker pin code"},
      {20260914000000, "add members client uid"},
      {20260915000000, "add activity logs sync published at"},
      {20260916000000, "add sync deferred events"},
      {20260917000000, "add activity logs sync event uid"},
      {20260918000000, "add client delivery states"},
      {20260919000000, "extend sync deferred events"},
      {20260920000000, "add attachment sync sent"},
      {20260921000000, "add attachment sync received"},
      {20260922000000, "claim sync deferred events"},
      {20260923000000, "add applied events client uid"},
      {20260924000000, "add allocated energy configured"},
      {20260925000000, "add notifications read created index"},
      {20260926000000, "add work order sync keys"},
      {20260927000000, "add client backfill marks"},
      {20260928000000, "add progress seq"},
      {20260929000000, "relax work order member ids"},
      {20260930000000, "gate handover notice on receipt"},
      {20260931000000, "add work order backfill seen"},
      {20260932000000, "backfill termination reason codes"},
      {20260933000000, "enable work order sync"},
      {20260934000000, "fix termination reason backfill trim"},
      {20260935000000, "add activity logs origin"},
      {20260936000000, "add sensitive sync state"},
      {20260937000000, "add deferred custody gen"},
      {20260940000000, "add dashboard indexes"},
      {20260942000000, "add sync inbound holding"},
      {20260945000000, "add deferred claim order index"},
      {20260947000000, "add chart indexes"},
      {20261217000000, "add sync record versions"},
      {20261217153000, "add custody changes and peer member copies"},
      {20261217190000, "add sync contact and conflict details"},
      {20261217201500, "members open answers"},
      {20261218000000, "add service record uid"},
      {20261218120000, "add status change uid"},
      {20261219110000, "add held envelope custody wait"},
  };
  auto list = all_migrations();
  // Has to be fatal: the loop indexes both lists with the same i and would read past the end of
  // the shorter one.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, expected[i].first) << i;
    EXPECT_EQ(list[i].description, expected[i].second) << i;
    // The rules of the migration texts: no transaction statements of their own.
    std::string upper(list[i].sql);
    // The search runs on an upper-case copy so that any spelling is found. It covers the whole
    // text, comments included, so even a word such as "committed" in a migration fails the test.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // A bare BEGIN is not searched for, since it also opens the body of a trigger. A COMMIT inside
    // a migration would end the surrounding transaction early, and a later failure could no longer
    // take back the schema change together with its ledger row.
    EXPECT_EQ(upper.find("BEGIN TRANSACTION"), std::string::npos) << list[i].version;
    EXPECT_EQ(upper.find("COMMIT"), std::string::npos) << list[i].version;
  }
}

// Uses the standard's well-known test message. Pinning the digest matters because ledger rows
// store it: another algorithm or encoding would make every existing database look mismatched.
TEST(MigrationChecksum, IsTheSha384OfTheSqlText) {
  auto digest = migration_checksum("abc");
  ASSERT_EQ(digest.size(), 48u);
  std::string hex;
  // Two digits per byte keep leading zeros: the second byte of this digest is 0 and must print as
  // "00", giving 96 digits for 48 bytes.
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex,
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(RunMigrations, FreshDatabaseGetsEveryMigrationAndExactlyTheSchema) {
  TempDir dir;
  auto pool = open_pool(dir);
  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();

  // A new database logs only at debug: the failed clean-up and the missing ledger.
  EXPECT_TRUE(db_log_lines(capture).empty()) << fmt::format("{}", fmt::join(db_log_lines(capture), "\n"));

  auto list = all_migrations();
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM _schema_migrations"), static_cast<std::int64_t>(list.size()));
  {
  // The inner block ends the statement and gives up the connection before the helpers further down
  // acquire their own.
  auto conn = pool->acquire();
  auto st = (*conn)->prepare(
      "SELECT version, description, success, checksum, execution_time, installed_on FROM _schema_migrations "
      "ORDER BY version");
  ASSERT_TRUE(st.has_value());
  // Walks the ledger in step with the embedded list, which works because both are in ascending
  // version order. The row count checked above rules out extra rows after the last one.
  for (const auto& m : list) {
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get_int(0), m.version);
    EXPECT_EQ(st->get_text(1), m.description);
    EXPECT_EQ(st->get_int(2), 1);
    EXPECT_EQ(st->get_blob(3), migration_checksum(m.sql)) << m.version;
    // A fast migration may well be recorded as 0, so only a negative time is wrong.
    EXPECT_GE(st->get_int(4), 0) << m.version;
    EXPECT_TRUE(std::regex_match(st->get_text(5), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  }
  // No temporary table of a migration is left behind on the connection that ran them.
  EXPECT_EQ(*(*conn)->query_int("SELECT COUNT(*) FROM sqlite_temp_master"), 0);
  }

  EXPECT_EQ(test::listing_diff(test::expected_schema_fixture(), schema_listing(pool)), "");
  // The migrations themselves seed this one row, so a fresh database starts with work order sync
  // switched on and no other setting.
  EXPECT_EQ(query_rows(pool, "SELECT key, value FROM settings"), "work_order_sync_enabled|1\n");
  EXPECT_EQ(query_rows(pool, "PRAGMA integrity_check"), "ok\n");
}

TEST(RunMigrations, UpToDateDatabaseIsLeftUntouchedAndNothingIsLogged) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  auto before_ledger = ledger(pool);
  auto before_files = file_state(dir);

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(db_log_lines(capture).empty()) << fmt::format("{}", fmt::join(db_log_lines(capture), "\n"));
  EXPECT_EQ(ledger(pool), before_ledger);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a failure.
  EXPECT_TRUE(file_state(dir) == before_files) << "the second run wrote to the database";
}

TEST(RunMigrations, ChangedChecksumIsRepairedBeforeThePass) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  // A single zero byte can't equal a 48-byte digest, so exactly this row is out of step.
  exec(pool, "UPDATE _schema_migrations SET checksum = X'00' WHERE version = 20260622000000");

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto lines = db_log_lines(capture);
  // The exact list also proves which path did the repair: the pre-sync logs one line for the row
  // and one summary, and no mismatch warning from the pass appears. With 59 embedded migrations
  // the summary counts 58 matches and 1 repair.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[corvalen::db][INFO] [DB 迁移] 预同步 checksum：版本 20260622000000 已更新（编译时 checksum 与 DB 不匹配）",
                       fmt::format("[corvalen::db][INFO] [DB 迁移] 预同步完成：{} 个匹配，1 个已修复", all_migrations().size() - 1),
                   }));
  auto m = std::find_if(all_migrations().begin(), all_migrations().end(),
                        [](const EmbeddedMigration& e) { return e.version == 20260622000000; });
  auto conn = pool->acquire();
  auto st = (*conn)->prepare("SELECT checksum FROM _schema_migrations WHERE version = 20260622000000");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->get_blob(0), migration_checksum(m->sql));
}

TEST(RunMigrations, LedgerVersionUnknownToThisBuildIsRefusedAndNothingChanges) {
  TempDir dir;
  auto pool = open_pool(dir);
  // An older database that a newer build opened: pending migrations of this build must not run.
  ASSERT_TRUE(run_migrations(pool, migrations_before(20260913000000)).has_value());
  // The unknown version lies between two known ones, 20260947000000 and 20261217000000. Comparing
  // it with the newest known version would therefore miss it; the runner has to look for each
  // ledger version in its own list. The row is marked successful so that the check for partial
  // migrations can't be what stops the run.
  exec(pool,
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (20261001000000, 'from a newer build', TRUE, X'01', 5)");
  auto before_schema = schema_listing(pool);
  auto before_ledger = ledger(pool);
  auto before_files = file_state(dir);

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "这份数据已被更新版本的应用打开过（当前应用不认识迁移记录 20261001000000）。请升级到最新版本后再打开；"
            "不要用旧版本打开新版数据。");
  EXPECT_TRUE(db_log_lines(capture).empty());
  EXPECT_EQ(schema_listing(pool), before_schema);
  EXPECT_EQ(ledger(pool), before_ledger);
  EXPECT_TRUE(file_state(dir) == before_files) << "the refused run wrote to the database";
}

TEST(RunMigrations, PartiallyAppliedLedgerRowStopsThePass) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool, migrations_before(20260601000000)).has_value());
  // Two rows are marked so the test can tell which one is reported: the error must name the lower
  // version and leave out the other.
  exec(pool, "UPDATE _schema_migrations SET success = FALSE WHERE version IN (20260513000001, 20260517000000)");
  auto before_schema = schema_listing(pool);

  auto r = run_migrations(pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("20260513000001"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("20260517000000"), std::string::npos) << r.error();
  // Nine versions come before 20260601000000, so the pending ones added no row.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM _schema_migrations"), 9);
  EXPECT_EQ(schema_listing(pool), before_schema);
}

TEST(RunMigrations, FailingMigrationIsRolledBackWithItsLedgerRowAndLaterOnesAreNotTried) {
  TempDir dir;
  auto pool = open_pool(dir);
  std::vector<EmbeddedMigration> list(all_migrations().begin(), all_migrations().begin() + 2);
  // The first statement succeeds and the second fails, so half_done exists for a moment and only a
  // rollback can remove it. Both made-up versions sort after the two real ones, which must stay
  // applied.
  list.push_back({20260411000000, "broken", "CREATE TABLE half_done (a INTEGER); INSERT INTO missing_table VALUES (1);"});
  list.push_back({20260411000001, "after broken", "CREATE TABLE never_made (a INTEGER);"});

  auto r = run_migrations(pool, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("20260411000000"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("no such table: missing_table"), std::string::npos) << r.error();
  EXPECT_EQ(query_rows(pool, "SELECT version FROM _schema_migrations ORDER BY version"),
            "20260405000000\n20260410000000\n");
  // A zero covers two cases: half_done was rolled back and never_made was not attempted.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('half_done', 'never_made')"), 0);
}

TEST(RunMigrations, BackfillGuardRollsBackItsMigrationAndStops) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool, migrations_before(20260926000000)).has_value());
  // Member 1 has an empty client_uid and takes part in the work order, which makes the next
  // migration, 20260926000000, fail on its CHECK constraint. Every earlier migration is already
  // applied, so it is the first to run.
  exec(pool, R"(
    INSERT INTO matchmakers (id, name) VALUES (1, '张红娘');
    INSERT INTO members (id, matchmaker_id, name, client_uid) VALUES (1, 1, '甲', ''), (2, 1, '乙', 'uid-2');
    INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id) VALUES (1, 'b1', 1, 2);
  )");
  auto before_schema = schema_listing(pool);

  auto r = run_migrations(pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("20260926000000"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(count(pool, "SELECT MAX(version) FROM _schema_migrations"), 20260925000000);
  EXPECT_EQ(schema_listing(pool), before_schema);
}

TEST(RunMigrations, DuplicateDeepAnalysisRowsAreRemovedBeforeEveryPass) {
  TempDir dir;
  auto pool = open_pool(dir);
  // Stops just short of the migration that adds the unique constraint; after it the duplicates
  // below could not be inserted.
  ASSERT_TRUE(run_migrations(pool, migrations_before(20260627000000)).has_value());
  // Pair 1 to 2 has ids 1, 2 and 4, pair 1 to 3 has ids 3 and 5, and pair 2 to 1 has only id 6.
  // The highest id of each pair stays, so 1, 2 and 3 go. Direction counts: 2 to 1 is no duplicate
  // of 1 to 2.
  exec(pool, R"(
    INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙'), (3, '丙');
    INSERT INTO ai_deep_analysis_results (id, initiator_id, target_id, score) VALUES
      (1, 1, 2, 10), (2, 1, 2, 20), (3, 1, 3, 30), (4, 1, 2, 40), (5, 1, 3, 50), (6, 2, 1, 60);
  )");

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(db_log_lines(capture),
            std::vector<std::string>{"[corvalen::db][INFO] [DB 迁移前清理] ai_deep_analysis_results 去重：删除 3 行"});
  EXPECT_EQ(query_rows(pool, "SELECT id, initiator_id, target_id, score FROM ai_deep_analysis_results ORDER BY id"),
            "4|1|2|40\n5|1|3|50\n6|2|1|60\n");
}

TEST(RunMigrations, MismatchMetInsideThePassIsRepairedAndTheNextPassSucceeds) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  // The pre-sync's UPDATE is refused once, so the pass itself meets the mismatch.
  exec(pool, R"(
    UPDATE _schema_migrations SET checksum = X'00' WHERE version = 20260410000000;
    CREATE TABLE refusals (n INTEGER NOT NULL);
    INSERT INTO refusals (n) VALUES (0);
    CREATE TRIGGER refuse_first_update BEFORE UPDATE ON _schema_migrations
    WHEN (SELECT n FROM refusals) = 0
    BEGIN
      UPDATE refusals SET n = 1;
      SELECT RAISE(FAIL, 'refused once');
    END;
  )");

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The order shows the whole path: the pre-sync fails with a warning but doesn't end the run, the
  // first pass meets the mismatch, the repair is the second UPDATE and goes through, and the
  // second pass succeeds.
  EXPECT_EQ(db_log_lines(capture), (std::vector<std::string>{
                                       "[corvalen::db][WARN] [DB 迁移] 预同步 checksum 失败：版本 20260410000000：refused once",
                                       "[corvalen::db][WARN] [DB 迁移] 迁移 20260410000000 checksum 不匹配（第 1 次），尝试修复后重试",
                                       "[corvalen::db][INFO] [DB 迁移] 已更新迁移 20260410000000 的 checksum",
                                       "[corvalen::db][INFO] [DB 迁移] checksum 修复后迁移成功（第 2 次尝试）",
                                   }));
}

TEST(RunMigrations, ChecksumThatNeverSticksFailsAfterFivePasses) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  // Each repair is overwritten with X'00' within the same statement, so the UPDATE reports success
  // while the mismatch remains. With SQLite's default of no recursive triggers, the inner UPDATE
  // doesn't fire the trigger again.
  exec(pool, R"(
    CREATE TRIGGER undo_checksum AFTER UPDATE OF checksum ON _schema_migrations
    BEGIN
      UPDATE _schema_migrations SET checksum = X'00' WHERE version = NEW.version;
    END;
    UPDATE _schema_migrations SET checksum = X'00' WHERE version = 20260410000000;
  )");

  log::Capture capture;
  auto r = run_migrations(pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "迁移在修复 5 次 checksum 不匹配后仍然失败，可能存在循环不匹配");
  auto lines = db_log_lines(capture);
  // Only the mismatch warnings are counted, since repairs add lines of their own. Exactly five
  // shows that the retry loop is bounded and that the last pass is logged too.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("checksum 不匹配（第") != std::string::npos; }),
            5);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[corvalen::db][WARN] [DB 迁移] 迁移 20260410000000 checksum 不匹配（第 5 次），尝试修复后重试"),
            lines.end());
}

}  // namespace
}  // namespace corvalen::db
