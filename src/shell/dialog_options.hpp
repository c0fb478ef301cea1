// What the page asks of the shell's dialogs ("dialog|open", "dialog|save", "dialog|message",
// "dialog|ask", "dialog|confirm"), read from the call's JSON arguments, and the answers the page
// gets back. Only the reading and the answers live here; the desktop shell draws the dialogs
// (src/desktop/native_dialogs). No GTK, safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"

namespace corvalen::dialogs {

// One entry of a dialog's file-type list: its name and the extensions it offers, without dots;
// the extension "*" offers every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// {title?, defaultPath?, filters?, multiple?, directory?, recursive?}
struct OpenOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  bool recursive = false;
};

// {title?, defaultPath?, filters?}
struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class BoxKind { Message, Ask, Confirm };

// The arguments of one call; a failure is the "invalid args" text the page gets.
std::expected<OpenOptions, std::string> read_open_options(const nlohmann::json& args);
std::expected<SaveOptions, std::string> read_save_options(const nlohmann::json& args);
// {message, title?, kind? ("info", "warning", "error"), okLabel?, cancelLabel?} as the box to show:
// a message box has one button ("确定" unless okLabel says otherwise), ask "是"/"否", confirm
// "确定"/"取消"; the title defaults to `default_title` (the window's).
std::expected<DialogRequest, std::string> read_message_box(BoxKind box, const nlohmann::json& args,
                                                           std::string_view default_title);

// The case-insensitive file-name pattern of an extension ("jpg" -> "*.[jJ][pP][gG]", "*" -> "*").
std::string extension_pattern(std::string_view extension);

// Where a save dialog starts from its suggested path: the folder to show (when the suggestion names
// an existing folder, or a file inside one) and the name to fill in (the suggestion's last part,
// unless it is a folder itself).
struct SaveStart {
  std::optional<std::filesystem::path> folder;
  std::string name;
};
SaveStart save_start(const std::string& default_path);

// The page's answer to an open dialog: null when nothing was chosen, the one path, or, for a
// dialog of several choices, the list of paths.
nlohmann::json open_answer(const std::vector<std::string>& paths, bool multiple);

}  // namespace corvalen::dialogs
