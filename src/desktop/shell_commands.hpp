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
#include "shell/shell_calls.hpp"

namespace corvalen::desktop {

// The calls' names, windows and the calls that need no window (src/shell/shell_calls).
using shell_calls::is_shell_call;
using shell_calls::is_worker_shell_call;
using shell_calls::run_worker_shell_call;
using shell_calls::shell_call_refusal;

// Runs a shell call of a group other than "window" on the main thread; false when this module
// knows no such call.
bool run_shell_call(std::string_view name, const nlohmann::json& args, GtkWindow* window, AppHandle& app,
                    std::function<void(Reply)> reply);

}  // namespace corvalen::desktop
