// The page's calls of the shell itself ("group|op" on the IPC channel, beside the application
// commands): native dialogs, notifications, opening with the system, reading local files, start at
// login, and the updater (shell/updater). The window group belongs to the shell's windows
// (desktop_shell.cpp).
// The calls that need no window (reading a file) run on the command worker that took the page's
// message; the others on the main thread, where slow work is handed on to the worker pool. `reply`
// may be called on any thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace corvalen::desktop {

// Whether `name` is a shell call ("group|op").
bool is_shell_call(std::string_view name);

// The refusal of a shell call from the window `label`, or none when the window may make it: the
// shell's own calls are granted to the window "main" only.
std::optional<std::string> shell_call_refusal(std::string_view label, std::string_view command);

// Whether `name` is a shell call that needs no window ("fs|read_file"), run on a command worker.
bool is_worker_shell_call(std::string_view name);

// Runs a shell call that needs no window on the calling thread, a command worker: "fs|read_file"
// answers the file's bytes as Base64 text. False when `name` is not such a call.
bool run_worker_shell_call(std::string_view name, const nlohmann::json& args, std::function<void(Reply)>& reply);

// Runs a shell call of a group other than "window" on the main thread; false when this module
// knows no such call.
bool run_shell_call(std::string_view name, const nlohmann::json& args, GtkWindow* window, AppHandle& app,
                    std::function<void(Reply)> reply);

}  // namespace corvalen::desktop
