// Brings an account database to the current schema before anything else reads it. Around the
// standard pass (apply every missing embedded migration in its own transaction and record it in
// the ledger) it runs a clean-up, re-synchronises stored checksums with the embedded ones and
// retries up to five passes after repairing a checksum mismatch, so that a migration whose text
// changed after it was applied never locks the database, while a ledger version this build does
// not know is still refused. Called once per opening, before the pool is shared; no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/embedded_migrations.hpp"
#include "db/sqlite.hpp"

namespace corvalen::db {

// The ledger of applied migrations inside every account database (layout in docs/formats.md).
inline constexpr std::string_view kMigrationLedgerTable = "_schema_migrations";

// The number of passes one call may run.
inline constexpr int MAX_MIGRATION_ATTEMPTS = 5;

struct PreMigrationCleanup {
  std::string_view label;
  std::string_view sql;
};

// Executed before every pass, outside any transaction; a failure is only logged.
inline constexpr std::array<PreMigrationCleanup, 1> PRE_MIGRATION_CLEANUPS = {{
    {"ai_deep_analysis_results 去重",
     "DELETE FROM ai_deep_analysis_results WHERE rowid NOT IN (SELECT MAX(rowid) FROM "
     "ai_deep_analysis_results GROUP BY initiator_id, target_id)"},
}};

// The 48-byte SHA-384 digest of a migration's SQL text, as stored in the ledger.
std::vector<std::uint8_t> migration_checksum(std::string_view sql);

// Applies the embedded migrations to the database of `conn` (the pool's form is in db_pool). On
// failure the text is one of: the refusal of a ledger version this build does not know, the
// cyclic-mismatch text, "迁移版本 {} 未找到", a repairing UPDATE's database error, or the pass's
// own error naming the version.
DbResult run_migrations(Connection& conn);

// The same over another ascending list; tests use prefixes of the embedded list to build
// databases that stopped at an older version.
DbResult run_migrations(Connection& conn, std::span<const EmbeddedMigration> migrations);

}  // namespace corvalen::db
