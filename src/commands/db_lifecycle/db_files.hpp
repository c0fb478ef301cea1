// The database files as the settings screen sees them: where an account's database file (or the
// database folder) lives, and the administrator's reset that closes the open database and deletes
// every file directly in "pb_data". Called by the IPC commands below; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error.hpp"

namespace corvalen {

class Catalogue;
class SharedPool;

// app_data_dir/"pb_data", or that folder's "matchmaker_{id}.db"; checks and creates nothing.
// UNKNOWN_ERROR when the data folder cannot be resolved.
AppResult<std::filesystem::path> db_path(std::optional<std::int64_t> matchmaker_id);

// Closes the open pool (no checkpoint, no sealing) and deletes the regular files directly in
// "pb_data"; files that cannot be deleted are logged and skipped. The caller has checked the role.
AppResult<void> reset_database_files(SharedPool& shared);

void register_db_files_commands(Catalogue& catalogue);

}  // namespace corvalen
