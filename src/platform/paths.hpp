// Where the program keeps its files on Linux: the per-user data folder of the application
// identifier under $XDG_DATA_HOME (default ~/.local/share), its "logs" folder, and the per-user
// configuration folder $XDG_CONFIG_HOME (default ~/.config). Resolved anew on every call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvalen::platform {

inline constexpr const char* kAppIdentifier = "com.vantlor.engine";
inline constexpr const char* kProductName = "Corvalen";

// $XDG_DATA_HOME/com.vantlor.engine, or "无法获取应用数据目录: {}" when no home can be found.
std::expected<std::filesystem::path, std::string> app_data_dir();
// The log folder: app_data_dir()/logs.
std::expected<std::filesystem::path, std::string> app_log_dir();
// $XDG_CONFIG_HOME (default ~/.config).
std::expected<std::filesystem::path, std::string> user_config_dir();

// Makes sure something exists at `path`: succeeds when anything is there, else creates the folder
// with its parents. Fails with "创建目录失败: {}".
std::expected<void, std::string> ensure_dir(const std::filesystem::path& path);

}  // namespace corvalen::platform
