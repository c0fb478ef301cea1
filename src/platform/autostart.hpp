// Start at login on Linux: the XDG autostart entry "$XDG_CONFIG_HOME/autostart/com.vantlor.engine.desktop"
// (default ~/.config/autostart/...) whose Exec line starts this program with the single argument
// "--silently". One caller at a time (the settings page); the entry is replaced atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::platform {

inline constexpr const char* kAutostartArgument = "--silently";

// The path of the autostart entry, or the failure of the configuration folder.
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// Writes the entry that starts `program` with "--silently". Fails when the folder or file cannot be
// written, or when the program path cannot be written in an Exec line (a line break in it).
std::expected<void, std::string> enable_autostart(const std::filesystem::path& program);
// Removes the entry; succeeds when there is none.
std::expected<void, std::string> disable_autostart();
// Whether an entry exists that the session would start (not "Hidden=true", not switched off).
std::expected<bool, std::string> is_autostart_enabled();

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_executable();

// The Exec value for `program` and its argument, quoted and escaped as desktop entries want it;
// none when the path holds a line break.
std::optional<std::string> desktop_exec_value(const std::filesystem::path& program, std::string_view argument);

}  // namespace corvalen::platform
