// The RAII layer over SQLite: a value SQLite refuses to bind fails the statement with SQLite's
// own reason instead of running it with the parameter unset; statements a connection keeps for
// reuse come back as if freshly compiled.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace corvalen::db {
namespace {

struct SqliteTest : ::testing::Test {
  Connection conn = *Connection::open_memory();
  void SetUp() override { ASSERT_TRUE(conn.exec("CREATE TABLE t (a TEXT, b INTEGER)")); }
  std::int64_t rows() { return conn.query_int("SELECT count(*) FROM t")->value_or(-1); }
};

TEST_F(SqliteTest, ARefusedBindFailsTheStatementWithSqlitesReason) {
  // One value more than the statement has parameters.
  auto extra = conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", "x", 1, 2);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "bind parameter 3: column index out of range");

  // A text longer than the connection allows.
  sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, 16);
  auto big = conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", std::string(100, 'x'), 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "bind parameter 1: string or blob too big");
  EXPECT_EQ(rows(), 0) << "a statement with a refused value must not run";
}

TEST_F(SqliteTest, TheRefusalLastsUntilTheStatementIsReset) {
  auto st = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(st);
  st->bind(0, "index 0 does not exist");
  st->bind(1, "a");
  st->bind(2, 1);
  auto refused = st->run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bind parameter 0: column index out of range");
  EXPECT_FALSE(st->run());
  st->reset();
  st->bind_all("a", 1);
  ASSERT_TRUE(st->run());
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, AKeptStatementComesBackResetWithoutItsBindingsAndIsNeverSharedWhileInUse) {
  ASSERT_TRUE(conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", "x", 1));
  ASSERT_TRUE(conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", "y", 2));
  constexpr std::string_view kSql = "SELECT a FROM t WHERE b >= ? ORDER BY b";
  {
    auto first = conn.prepare(kSql);
    ASSERT_TRUE(first);
    first->bind_all(1);
    ASSERT_TRUE(*first->step());  // left in the middle of its rows, holding a read
    EXPECT_EQ(first->get_text(0), "x");
    // The same text while the first is in use: a statement of its own, at its first row.
    auto second = conn.prepare(kSql);
    ASSERT_TRUE(second);
    second->bind_all(2);
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(second->get_text(0), "y");
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->get_text(0), "y");
  }
  // Taken again: reset, so it starts from the first row, and unbound, so the old value is gone.
  auto again = conn.prepare(kSql);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again->step()) << "NULL matches no b";
  again->reset();
  again->bind_all(0);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->get_text(0), "x");
  again->reset();
  // A writer is not blocked by a kept statement: nothing stays open after a handle ends.
  ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(conn.exec("DROP TABLE t"));
  ASSERT_TRUE(conn.exec("COMMIT"));
  auto gone = conn.prepare(kSql);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no such table: t");
}

TEST_F(SqliteTest, AStatementThatOutlivesItsConnectionIsFinalisedByItsOwnEnd) {
  auto st = conn.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st);
  conn.close();
  EXPECT_FALSE(conn.is_open());
  // Ends after the connection; runs clean under the sanitizers.
}

}  // namespace
}  // namespace corvalen::db
