// The restore file: a backup's database waiting to take the place of the account database of the
// administrator who imported it (import_secure_backup, recover_from_escrow). The import stages it
// sealed under that account's at-rest key ("matchmaker_restore.db.enc" in the application data
// folder), so no plain copy waits on disk, with a marker beside it naming the account
// ("matchmaker_restore.db.account"). The next login of that account (init_user_db) opens it into
// "matchmaker_restore.db", moves the account's old plain files aside, renames the restored file into
// their place and, once the new database has opened and migrated, drops the old files and the
// restore files; a restore that does not open puts the old files back. What the backup must not
// take back of the account's sync is read from the replaced database before it moves aside and
// written into the restored one (carry_sync_state): its Lamport clock never goes below what the
// device had handed out or seen, the description of its key pair stays that of the keys in the
// credential store, and the first pull round takes the relay's whole history again.
// Called by the backup commands and by the login sequence before the account's pool is installed
// (carry_sync_state on the restored pool before anything else uses it); logins run one at a time,
// and the import's files are each written whole (replace_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "keys/sealed_file.hpp"
#include "utils/crypto.hpp"

namespace corvalen::backup {

inline constexpr std::string_view kRestoreFileName = "matchmaker_restore.db";
inline constexpr std::string_view kRestoreSealedName = "matchmaker_restore.db.enc";
inline constexpr std::string_view kRestoreMarkerName = "matchmaker_restore.db.account";

// Checks that `plain` is a whole account database (SQLite's quick check and a members table), then
// seals it for `account_id` and writes the marker. UNKNOWN_ERROR "备份内容不是有效的数据库…" for
// bytes that are no database (nothing written); IO_ERROR "写入恢复文件失败: {}" otherwise.
AppResult<void> stage_restore(const std::filesystem::path& data_dir, crypto::ByteView plain, std::int64_t account_id);

// Why `db` is no whole account database (SQLite's quick check, a members table); none when it is
// one. Bytes 18 and 19 (the WAL flag) may be rewritten to the rollback form. Any bytes.
std::optional<std::string> restore_database_fault(std::span<std::uint8_t> db);
// The account a marker's text names: a positive decimal id, white space around it ignored.
std::optional<std::int64_t> parse_restore_marker(std::string_view content);

// The same for the plain restore file the import has just written in `data_dir`: read, removed
// at once, then staged.
AppResult<void> stage_restore_file(const std::filesystem::path& data_dir, std::int64_t account_id);

// What the replaced database knew of the account's sync that a backup must not take back.
struct KeptSyncState {
  // The highest Lamport value the device had handed out or seen: the account's clock, or a
  // greater version of a record it held.
  std::int64_t lamport_clock = 0;
  // The account's own row of sync_metadata as it described its key pair (the keys themselves are in
  // the credential store, which a restore leaves alone); none without a row.
  struct Keys {
    std::int64_t key_version = 0;
    std::optional<std::string> key_rotation_at;
    std::optional<std::string> ephemeral_key_created_at;
  };
  std::optional<Keys> keys;
};

// Reads that state from the account's plain database `plain`; none when there is no such file or
// it cannot be read (logged): a restore on a device that lost its database has only the backup's.
std::optional<KeptSyncState> read_kept_sync_state(const std::filesystem::path& plain, std::int64_t account_id);

// In the restored database, in one transaction: the account's clock raised to the kept one (never
// lowered), the kept key description, and the row that makes the next pull round take the whole
// relay history (sync/event_subscriber/pull_round). Without a kept state only that row is written.
// Fails with SQLite's text; nothing is written then.
std::expected<void, std::string> carry_sync_state(const db::PoolHandle& pool, std::int64_t account_id,
                                                  const std::optional<KeptSyncState>& kept);

// What a login found waiting.
struct PendingRestore {
  enum class State {
    None,     // no restore file
    Kept,     // staged by another account, or not openable just now: left for a later login
    Refused,  // damaged or unmarked: removed, the account's database untouched
    Swapped,  // the restored database is at the account's path; the old files are aside
  };
  State state = State::None;
  std::string message;  // for the user, except with None and Swapped
  std::optional<KeptSyncState> kept;  // Swapped: read from the database that moved aside
};

// At login, after the account's at-rest file has been opened into `plain` (or there is none).
PendingRestore swap_in_restore(const std::filesystem::path& data_dir, const std::filesystem::path& plain,
                               std::int64_t account_id, crypto::SealingContext ctx = {});
// After the restored database opened and migrated: the old files and the restore files go.
void finish_restore(const std::filesystem::path& data_dir, const std::filesystem::path& plain);
// After it did not: the restored files go, the old ones come back, and the restore files go.
void undo_restore(const std::filesystem::path& data_dir, const std::filesystem::path& plain);

// At the start of the application, before any login or import can run: the plain copies of a
// backup's database that a process ended midway left in `data_dir` are removed: the restore file
// of an import or a swap, its temporary and set-aside files while a login opened it
// ("matchmaker_restore.db.tmp", ".db.stale") and the unfinished restore file of an import. A staged
// restore (the sealed file and its marker) is kept for the login of the account that imported it.
// Returns how many of the named files went.
std::size_t clear_restore_leftovers(const std::filesystem::path& data_dir);

}  // namespace corvalen::backup
