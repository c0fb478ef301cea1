// A real account database in a temporary folder, brought to the current schema by the real
// migrations, with a connection for setting up and reading rows.
#pragma once

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {

class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::DbPool::open(dir_.path() / "matchmaker_1.db");
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
    auto migrated = db::run_migrations(pool_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    auto c = db::Connection::open(dir_.path() / "matchmaker_1.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_.exec("PRAGMA foreign_keys = ON").has_value());
  }
  void TearDown() override {
    conn_.close();
    if (pool_) pool_->close_and_wait();
  }

  // Runs a statement and fails the test when it does not succeed.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn_.execute(sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error() << " in " << sql;
  }

  TempDir dir_;
  db::PoolHandle pool_;
  db::Connection conn_;
};

}  // namespace corvalen::test
