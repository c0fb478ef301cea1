/*
 * Splits path texts into name, extension and stem, and joins stored relative paths to a base
 * folder. The path-level functions first take the final component and then apply the name-level
 * rule. The returned views point into the caller's text, so that text must outlive them.
 */
#include "commands/files/file_names.hpp"

#include <vector>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvalen::files {

std::optional<std::string_view> final_component(std::string_view path, bool backslash_too) {
  auto is_sep = [&](char c) { return c == '/' || (backslash_too && c == '\\'); };
  std::optional<std::string_view> last;
  std::size_t i = 0;
  // Each round skips separators and then takes one component: "/a/b/./" yields "a", "b" and a
  // skipped ".", so the result is "b".
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    if (i == start) break;
    std::string_view part = path.substr(start, i - start);
    if (part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> extension_of_name(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, so ".profile" has no extension, while "a.tar.gz" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of_name(std::string_view name) {
  if (!extension_of_name(name)) return name;
  return name.substr(0, name.rfind('.'));
}

std::optional<std::string_view> extension_of(std::string_view path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  return extension_of_name(*name);
}

std::string dotted_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return "";
  return "." + text::to_lower(text::lossy_utf8(*ext));
}

std::expected<std::filesystem::path, std::string> resolve_inside(const std::filesystem::path& base,
                                                                 std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("路径为空"));
  std::filesystem::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return std::unexpected(fmt::format("路径越界（不允许绝对路径）: {}", text::lossy_utf8(relative)));
  for (const auto& part : rel) {
    // Any ".." is refused, even in "a/../b", which would stay inside.
    if (part == "..") return std::unexpected(fmt::format("路径越界（不允许 ..）: {}", text::lossy_utf8(relative)));
  }
  // Joining an absolute path would replace `base` entirely, so the checks above must come first.
  return base / rel;
}

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace corvalen::files
