// Housekeeping of the local files folders: removal of stale temporary uploads, and whether a
// stored attachment path names an existing file. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvalen {

// Removes every file in data_dir/"uploads" last modified more than 24 hours before the call;
// logs the count when it removed any. Failures are not reported.
void temp_file_cleanup_task(const std::filesystem::path& data_dir);

// Whether the stored path (trimmed of Unicode white space) names an existing entry under `base`
// (true without touching the disk when no base is given). An empty path is false, and so is one
// that would leave the folder (absolute, or with a ".." component): stored paths are relative.
bool attachment_file_exists(const std::optional<std::filesystem::path>& base, std::string_view stored);

}  // namespace corvalen
