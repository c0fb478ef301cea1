#include "platform/file_scope.hpp"

#include <glib.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/chosen_file.hpp"
#include "platform/paths.hpp"

namespace corvalen::platform {
namespace {

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

struct ChosenPath {
  std::filesystem::path path;  // resolved
  bool folder;
  bool recursive;
};

std::mutex g_chosen_mutex;
std::vector<ChosenPath> g_chosen;

bool is_chosen(const std::filesystem::path& resolved) {
  std::lock_guard lock(g_chosen_mutex);
  for (const auto& c : g_chosen) {
    if (!c.folder ? resolved == c.path
                  : c.recursive ? is_within(resolved, c.path) : resolved.parent_path() == c.path) {
      return true;
    }
  }
  return false;
}

}  // namespace

void grant_chosen_path(const std::filesystem::path& path, bool recursive) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec || !resolved.is_absolute()) return;
  bool folder = std::filesystem::is_directory(resolved, ec);
  std::lock_guard lock(g_chosen_mutex);
  g_chosen.push_back(ChosenPath{std::move(resolved), folder, recursive});
}

std::vector<std::filesystem::path> file_scope_folders() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  if (auto data = app_data_dir()) folders.push_back(*data);
  const char* home = g_get_home_dir();
  auto home_dir = std::filesystem::weakly_canonical(home ? home : "/", ec);
  for (GUserDirectory d : {G_USER_DIRECTORY_DESKTOP, G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_PICTURES,
                           G_USER_DIRECTORY_DOCUMENTS}) {
    const char* dir = g_get_user_special_dir(d);
    if (!dir) continue;
    // Without a configured user folder GLib may answer with the home folder: never the whole home.
    if (std::filesystem::weakly_canonical(dir, ec) == home_dir) continue;
    folders.emplace_back(dir);
  }
  std::erase_if(folders, [](const auto& f) {
    std::error_code e;
    return !std::filesystem::is_directory(f, e);
  });
  return folders;
}

std::expected<std::filesystem::path, std::string> resolve_in_scope(const std::filesystem::path& path,
                                                                   const std::vector<std::filesystem::path>& folders) {
  if (!path.is_absolute()) return std::unexpected(fmt::format("路径不是绝对路径: {}", path.string()));
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("无法解析路径 {}: {}", path.string(), ec.message()));
  for (const auto& folder : folders) {
    auto root = std::filesystem::weakly_canonical(folder, ec);
    if (!ec && is_within(resolved, root)) return resolved;
  }
  return std::unexpected(fmt::format("forbidden path: {}", path.string()));
}

std::expected<std::string, std::string> read_scoped_file(const std::filesystem::path& path) {
  const auto folders = file_scope_folders();
  // Inside a scope folder or a chosen path, once resolved.
  auto in_scope = [&](const std::filesystem::path& p) -> std::expected<std::filesystem::path, std::string> {
    auto resolved = resolve_in_scope(p, folders);
    if (!resolved && p.is_absolute()) {
      std::error_code ec;
      auto real = std::filesystem::weakly_canonical(p, ec);
      if (!ec && is_chosen(real)) resolved = real;
    }
    return resolved;
  };
  auto resolved = in_scope(path);
  if (!resolved) return std::unexpected(resolved.error());
  // Only a regular file (a pipe would wait for a writer) and never more than the page can take.
  auto file = ChosenFile::open(*resolved, kMaxScopedFileBytes);
  auto failed = [&](const ChosenFileError& e) {
    return std::unexpected(fmt::format("无法读取文件: {}: {}", path.string(), e.cause(kMaxScopedFileBytes)));
  };
  if (!file) return failed(file.error());
  // A folder on the way may have been swapped for a link between the check and the open: what is
  // read is what the descriptor names, so that is checked again.
  auto opened = file->opened_path();
  if (!opened || !in_scope(*opened)) return std::unexpected(fmt::format("forbidden path: {}", path.string()));
  auto bytes = file->read_rest_text();
  if (!bytes) return failed(bytes.error());
  return std::move(*bytes);
}

}  // namespace corvalen::platform
