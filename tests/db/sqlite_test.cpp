// The RAII layer over SQLite: a value SQLite refuses to bind fails the statement with SQLite's
// own reason instead of running it with the parameter unset.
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

}  // namespace
}  // namespace corvalen::db
