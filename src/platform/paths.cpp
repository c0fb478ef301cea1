/*
 * Works out per-user folders from environment variables with a fallback under HOME, and hands
 * failures back as message text; only ensure_dir creates anything on disk.
 */
#include "platform/paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace corvalen::platform {
namespace {

std::expected<std::filesystem::path, std::string> xdg_dir(const char* var, const char* fallback) {
  // An unset, empty or relative value is ignored: with XDG_DATA_HOME=data and HOME=/home/u the
  // result is /home/u/.local/share.
  if (const char* v = std::getenv(var); v && *v && std::filesystem::path(v).is_absolute()) {
    return std::filesystem::path(v);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(fmt::format("无法获取应用数据目录: {}", base.error()));
  return *base / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> app_log_dir() {
  auto d = app_data_dir();
  if (!d) return d;
  return *d / "logs";
}

std::expected<std::filesystem::path, std::string> user_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // An error from this check reads as "not there"; create_directories then resets ec, so only its
  // own outcome is reported.
  if (std::filesystem::exists(path, ec)) return {};
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败: {}", ec.message()));
  return {};
}

}  // namespace corvalen::platform
