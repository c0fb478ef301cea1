// Housekeeping of the local files folders: the one clean-up at start of what earlier runs left
// behind, and whether a stored attachment path names an existing file. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The clean-up at start, run before any command can: the plain copies of a backup's database that
// a login or an import ended midway left (backup::clear_restore_leftovers; a staged restore stays),
// the temporary files of exports ended midway (backup::clear_export_leftovers), the plain database
// files that a logout had set aside for removal when its process ended first (temporaries of ended
// processes in "pb_data", crypto::PlainRemoval::Behind), the copies and
// thumbnails that uploads of earlier versions left in "attachments/.incoming" itself (only files of
// processes no longer running, since every account of the computer shares the folder; an account's
// own folder under it waits for that account's login, `finish_interrupted_uploads`), the parts
// of streamed uploads in data_dir/"uploads" whose process is no longer running (TempUploadWriter's
// temporaries; a running instance's stay), and every other file there last modified more than 24
// hours before the call (those an attachment took are already gone). Logs what it removed;
// failures are not reported.
void temp_file_cleanup_task(const std::filesystem::path& data_dir);

// The account's part of that clean-up, run at its login on its freshly opened database before
// the pool is installed: what uploads of ended processes left in its incoming folder
// (`incoming_folder`) is finished. A copy or thumbnail whose row was committed is moved to the
// path the row names (dropped when a file is already there); one without a row is removed. Logs
// what it did; failures leave the files for the next login.
void finish_interrupted_uploads(const db::PoolHandle& pool, const std::filesystem::path& data_dir);

// Whether the stored path (trimmed of Unicode white space) names an existing entry under `base`
// (true without touching the disk when no base is given). An empty path is false, and so is one
// that would leave the folder (absolute, or with a ".." component): stored paths are relative.
bool attachment_file_exists(const std::optional<std::filesystem::path>& base, std::string_view stored);

}  // namespace corvalen
