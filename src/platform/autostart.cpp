/*
 * Turns start at login on and off through a desktop entry in the user's autostart directory.
 * Enabling writes a complete entry and renames it into place, disabling deletes it, and the query
 * reads it back, since an entry can be present yet switched off by its own keys. The three work
 * out the same path on each call, so the file is the only state they share.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace corvalen::platform {
namespace {

// Quotes one argument for an Exec line: inside double quotes, '"', '`', '$' and '\' take a
// backslash. The whole value is then a desktop-entry string, where '\' itself is doubled and a
// '%' (a field code) is written "%%".
std::string quoted_exec_argument(std::string_view arg) {
  // Two passes, in this order, because the second must also double the backslashes the first adds:
  // a$b becomes "a\$b" and then "a\\$b", and one literal backslash ends as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

}  // namespace

std::optional<std::string> desktop_exec_value(const std::filesystem::path& program, std::string_view argument) {
  std::string p = program.string();
  // A line break would end the Exec line and start another key. The argument is appended unquoted,
  // so it must need no quoting.
  if (p.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return quoted_exec_argument(p) + " " + std::string(argument);
}

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
  auto config = user_config_dir();
  if (!config) return std::unexpected(config.error());
  return *config / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::expected<void, std::string> enable_autostart(const std::filesystem::path& program) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  auto exec = desktop_exec_value(program, kAutostartArgument);
  if (!exec) return std::unexpected(fmt::format("程序路径无法写入启动项: {}", program.string()));
  if (auto r = ensure_dir(path->parent_path()); !r) return r;

  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=砚澄AI智能匹配系统\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kProductName, *exec);
  // The temporary file sits beside the target, so the rename stays on one filesystem and replaces
  // an earlier entry in one step.
  auto temp = *path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << entry;
    // Flushed before the check so that a failed write, such as on a full disk, shows in the stream
    // state.
    out.flush();
    if (!out) return std::unexpected(fmt::format("无法写入启动项: {}", temp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(temp, *path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("无法写入启动项: {}", ec.message()));
  }
  return {};
}

std::expected<void, std::string> disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(fmt::format("无法删除启动项: {}", ec.message()));
  return {};
}

std::expected<bool, std::string> is_autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path);
  if (!in) return false;
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Only keys of the main group count; those under another heading are passed over.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  // On Linux this link names the running binary, whatever the working directory or argv[0].
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("无法获取程序路径: {}", ec.message()));
  return p;
}

}  // namespace corvalen::platform
