// The folders whose files the page may read or show (file reads and "asset:" addresses): the
// application data folder and the user's desktop, download, pictures and documents folders, and
// what the user chose in the shell's open dialogs.
// Paths are compared after resolving "." , ".." and symbolic links, so nothing outside a folder is
// reached through them. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvalen::platform {

// The scope folders that exist now (a user folder that is the home folder itself is left out).
std::vector<std::filesystem::path> file_scope_folders();

// The resolved path of `path` when it lies inside one of `folders`, else the refusal text.
std::expected<std::filesystem::path, std::string> resolve_in_scope(const std::filesystem::path& path,
                                                                   const std::vector<std::filesystem::path>& folders);

// Adds a path the user chose in an open dialog to the scope, for the life of the process: a chosen
// file itself; a chosen folder's own files, or with `recursive` everything beneath it.
void grant_chosen_path(const std::filesystem::path& path, bool recursive);

// The largest file read_scoped_file reads: the largest the page handles (an attachment).
inline constexpr std::uint64_t kMaxScopedFileBytes = 100 * 1024 * 1024;

// Reads the whole regular file at `path` (platform/chosen_file, at most kMaxScopedFileBytes) when
// it lies in the scope (the folders or a chosen path), both by its name and by what was opened;
// the failure text otherwise.
std::expected<std::string, std::string> read_scoped_file(const std::filesystem::path& path);

}  // namespace corvalen::platform
