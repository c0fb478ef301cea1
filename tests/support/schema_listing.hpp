// Helpers for tests of the account schema: a normalised, readable listing of a database's schema (tables, columns, keys, CHECKs, indexes,
// triggers) built from PRAGMA table_info / foreign_key_list / index_list / index_info and
// sqlite_master, for comparing a migrated database with a written expectation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/embedded_migrations.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {

// The listing of every table that is not SQLite's own, in the format of
// tests/db/fixtures/expected_schema.txt. Throws std::runtime_error when a PRAGMA fails.
std::string schema_listing(db::Connection& conn);

// Collapses white space outside quotes, drops it inside parentheses' edges and before commas, and
// puts one space after every comma: "( a ,b )" and "(a, b)" list alike.
std::string normalise_sql(std::string_view sql);

// The listing's lines that differ between `expected` and `actual`, "-" for missing and "+" for extra.
std::string listing_diff(std::string_view expected, std::string_view actual);

// The file name open_pool gives the database inside its folder.
inline constexpr std::string_view kTestDatabaseName = "matchmaker_7.db";

// A pool (WAL, foreign keys on) on kTestDatabaseName inside `dir`; throws when it cannot open.
db::PoolHandle open_pool(const TempDir& dir);

// The listing of the pool's database, on a connection borrowed for the call.
std::string schema_listing(const db::PoolHandle& pool);

// tests/db/fixtures/expected_schema.txt: the schema every migrated database must have.
std::string expected_schema_fixture();

// Every row of a query as "a|b|c" lines, NULL written as "NULL"; a failure as its error text.
std::string query_rows(const db::PoolHandle& pool, std::string_view sql);

// The embedded migrations before `version` (all of them when none is as late), to build a
// database that stopped at an older version.
std::span<const db::EmbeddedMigration> migrations_before(std::int64_t version);

}  // namespace corvalen::test
