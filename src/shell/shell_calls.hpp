// What the page's calls of the shell ("group|op", src/desktop/shell_commands) take from their
// arguments and the calls that need no window, without GTK: which names are shell calls, which
// window may make them, the texts they read, the path of "shell|open" checked, and "fs|read_file"
// answered from the file scope. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace corvalen::shell_calls {

// Whether `name` is a shell call ("group|op").
bool is_shell_call(std::string_view name);

// The refusal of a shell call from the window `label`, or none when the window may make it: the
// shell's own calls are granted to the window "main" only.
std::optional<std::string> shell_call_refusal(std::string_view label, std::string_view command);

// The text member `key` of a call's arguments; "" when it is absent or no text.
std::string text_arg(const nlohmann::json& args, const char* key);

// Why "shell|open" may not open `target` (a U+0000 in it, or outside the open-with-system scope),
// or none.
std::optional<std::string> open_target_refusal(const std::string& target);

// Whether `name` is a shell call that needs no window ("fs|read_file"), run on a command worker.
bool is_worker_shell_call(std::string_view name);

// Runs a shell call that needs no window on the calling thread, a command worker: "fs|read_file"
// answers the file's bytes as Base64 text. False when `name` is not such a call.
bool run_worker_shell_call(std::string_view name, const nlohmann::json& args, std::function<void(Reply)>& reply);

}  // namespace corvalen::shell_calls
