// What a restore keeps of the replaced database: read from its file before it moves aside, written
// into the restored one. Real account databases at the current schema in a temporary folder.
#include <gtest/gtest.h>

#include "commands/backup/restore_file.hpp"
#include "db/migrations.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"
#include "sync/event_subscriber/pull_round.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
// The same account id has to be used for the old file, the restored database and both calls, since
// the clock row is looked up by it.
constexpr std::int64_t kAccount = 7;

// An account database file at the current schema with the account's clock row and one version.
void write_old_database(const fs::path& file, std::int64_t clock, std::int64_t version_lamport) {
  auto conn = db::Connection::open(file);
  ASSERT_TRUE(conn) << conn.error();
  // The file is opened as a bare connection, so the tables do not exist until the migrations have
  // run.
  ASSERT_TRUE(db::run_migrations(*conn));
  // Key version 3 is chosen to differ from the 1 written into the restored database below, so the
  // later check can tell which of the two rows the value came from.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, key_version, key_rotation_at, ephemeral_key_created_at) "
      "VALUES (?, ?, 3, '2026-12-01 10:00:00', '2026-12-01T02:00:00Z')",
      kAccount, clock));
  // The version's lamport is set apart from the clock, so a case can make the highest number seen
  // exceed the clock of the same file.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO sync_record_versions (record_kind, record_uid, field_name, lamport, event_time, origin_id) "
      "VALUES ('member', 'c-1', 'x.note', ?, '2026-12-01T02:00:00.000000000Z', 9)",
      version_lamport));
}

TEST(RestoreSyncState, TheRestoredClockNeverGoesBelowWhatTheReplacedDatabaseHadSentOrSeen) {
  // The expected clock is the highest of three numbers: the old clock, the highest version in the
  // old file and the restored clock. With 6, 9 and 4 the result is 9; taking the old clock alone
  // would give 6, below a version the device had already seen.
  struct Case {
    const char* what;
    std::int64_t old_clock, old_version, restored_clock, expected;
  };
  const Case cases[] = {
      {"the old clock is ahead of the backup's", 6, 5, 4, 6},
      {"a version the device saw is ahead of its clock", 6, 9, 4, 9},
      {"the backup's clock is ahead: never lowered", 6, 5, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir folder;
    const fs::path old_file = folder.path() / "old.db";
    // The helper's connection is closed when it returns, so the file is read back as one that
    // nobody holds open.
    write_old_database(old_file, c.old_clock, c.old_version);
    auto kept = backup::read_kept_sync_state(old_file, kAccount);
    ASSERT_TRUE(kept);

    // A new app and database for each case keep the clock row and the settings of one case out of
    // the next.
    test::TestApp app;
    test::AccountDb restored(app, kAccount);
    auto conn = restored.connect();
    ASSERT_TRUE(conn.execute(
        "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, key_version) VALUES (?, ?, 1)", kAccount,
        c.restored_clock));
    ASSERT_TRUE(backup::carry_sync_state(restored.pool(), kAccount, kept));

    EXPECT_EQ(conn.query_int("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = ?", kAccount).value(),
              c.expected);
    // The key pair in the credential store is the one the replaced database described.
    EXPECT_EQ(conn.query_int("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", kAccount).value(), 3);
    EXPECT_EQ(conn.query_text("SELECT ephemeral_key_created_at FROM sync_metadata WHERE matchmaker_id = ?", kAccount)
                  .value(),
              "2026-12-01T02:00:00Z");
    // Only the presence of the setting is checked, not its value: the row is what marks the
    // history pull as owed.
    EXPECT_TRUE(conn.query_text("SELECT value FROM settings WHERE key = ?", sync::kRestoreHistoryPullKey).value());
  }
}

TEST(RestoreSyncState, WithoutAReplacedDatabaseOnlyTheHistoryPullIsOwed) {
  test::TempDir folder;
  const fs::path missing = folder.path() / "missing.db";
  // A missing file gives an empty result rather than an error. The check after it matters because
  // SQLite by default creates a file that it is asked to open.
  EXPECT_FALSE(backup::read_kept_sync_state(missing, kAccount));
  EXPECT_FALSE(fs::exists(missing)) << "reading created the file";

  test::TestApp app;
  test::AccountDb restored(app, kAccount);
  auto conn = restored.connect();
  ASSERT_TRUE(conn.execute("INSERT INTO sync_metadata (matchmaker_id, lamport_clock) VALUES (?, 4)", kAccount));
  // With nothing kept the call still succeeds and records the owed history pull, but the clock
  // from the backup stays at 4.
  ASSERT_TRUE(backup::carry_sync_state(restored.pool(), kAccount, std::nullopt));
  EXPECT_EQ(conn.query_int("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = ?", kAccount).value(), 4);
  EXPECT_TRUE(conn.query_text("SELECT value FROM settings WHERE key = ?", sync::kRestoreHistoryPullKey).value());
}

}  // namespace
}  // namespace corvalen
