// The restore file: a backup's database waiting to take the place of the account database of the
// administrator who imported it (import_secure_backup, recover_from_escrow). The import stages it
// sealed under that account's at-rest key ("matchmaker_restore.db.enc" in the application data
// folder), so no plain copy waits on disk, with a marker beside it naming the account
// ("matchmaker_restore.db.account"). The next login of that account (init_user_db) opens it into
// "matchmaker_restore.db", moves the account's old plain files aside, renames the restored file into
// their place and, once the new database has opened and migrated, drops the old files and the
// restore files; a restore that does not open puts the old files back.
// Called by the backup commands and by the login sequence before the account's pool exists;
// logins run one at a time, and the import's files are each written whole (replace_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
