// The account database's life: opening it at login (init_user_db: the at-rest file, the pool,
// migrations, repairs, installation into SharedPool, background key warm-up and escrow upload),
// closing and sealing it at logout (close_user_db), and giving up an at-rest file that can no
// longer be opened (reset_unrecoverable_db). Commands run on the worker pool; the sealing itself
// is serialised by the at-rest layer's try-lock, shared with the exit sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "keys/sealed_file.hpp"

namespace corvalen {

class SharedPool;
class PollingState;

// Opens, migrates, repairs and installs the account's database; null on success. `at_rest` is what
// the at-rest file is opened with (the process's key custody and file system by default).
AppResult<void> init_user_db(AppHandle& app, std::int64_t user_id, std::optional<std::int64_t> parent_matcher_db_id,
                             crypto::SealingContext at_rest = {});

// Takes the pool out, closes it, checkpoints the file completely and seals it.
AppResult<void> close_user_db(SharedPool& shared, PollingState& polling);

// Moves an account's at-rest file aside so the next login starts with an empty database.
std::expected<std::string, std::string> reset_unrecoverable_db(std::int64_t user_id);
std::expected<std::string, std::string> backup_unrecoverable_db(const std::filesystem::path& sealed_path,
                                                                 const std::filesystem::path& plain_path);

// True when the at-rest file exists and the plain file is missing or not newer.
bool encrypted_file_is_current(const std::filesystem::path& sealed_path, const std::filesystem::path& plain_path);

// Whether the cloud-confirmed role is "admin" or "test" (ASCII case ignored).
bool verified_role_is_admin_or_test();

// Derives and memoises the account's field keys; failures are only logged. A stop (the logout's)
// ends it before the next key.
void prewarm_field_key(std::int64_t account_id, std::stop_token stop = {});

// "PRAGMA wal_checkpoint(TRUNCATE)", failing unless the whole log was written back and emptied.
db::DbResult wal_checkpoint_truncate(db::Connection& conn);

// The readiness check of the open account database: "数据库已就绪，当前共有 {} 条会员记录" with the
// number of members; the error of get_pool (no database open) or DATABASE_ERROR.
AppResult<std::string> init_db(const SharedPool& shared);

void register_db_lifecycle_commands(Catalogue& catalogue);

}  // namespace corvalen
