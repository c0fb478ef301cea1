/*
 * Sorts out the page's calls of the shell and answers the one that needs no window. Names, windows
 * and targets are judged by small functions without state; run_worker_shell_call then takes the
 * path from the arguments, checks its text, reads the file through the file scope and hands the
 * Base64 text or the refusal to the reply callback.
 */
#include "shell/shell_calls.hpp"

#include <fmt/format.h>

#include "assets/asset_server.hpp"
#include "commands/args.hpp"
#include "platform/file_scope.hpp"
#include "utils/crypto.hpp"

namespace corvalen::shell_calls {
namespace {

Reply ok(nlohmann::json value) { return Reply{true, std::move(value)}; }
Reply fail(std::string message) { return Reply{false, std::move(message)}; }

// The file's bytes as Base64 text: a third longer than the file, where a JSON list of numbers
// would be four times as long and a value per byte.
Reply file_bytes(const std::string& path) {
  auto bytes = platform::read_scoped_file(path);
  if (!bytes) return fail(bytes.error());
  std::string text = crypto::base64_encode(crypto::as_bytes(*bytes));
  // The raw bytes are released before the reply is passed on, so a large file is not held beside
  // its longer text.
  bytes->clear();
  bytes->shrink_to_fit();
  return ok(std::move(text));
}

}  // namespace

bool is_shell_call(std::string_view name) { return name.find('|') != std::string_view::npos; }

std::optional<std::string> shell_call_refusal(std::string_view label, std::string_view command) {
  if (label == "main") return std::nullopt;
  return fmt::format("{} not allowed for window {}", command, label);
}

std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  // A wrong type is treated like an absent member, so callers must judge the empty text
  // themselves.
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> open_target_refusal(const std::string& target) {
  if (auto refusal = path_text_refusal(target)) return refusal;
  if (!assets::is_openable_with_system(target)) return "Not allowed to open path " + target;
  return std::nullopt;
}

bool is_worker_shell_call(std::string_view name) { return name == "fs|read_file"; }

// When this returns true, `reply` has been called once, with success or failure; when false it was
// not touched, and the caller still owes the answer.
bool run_worker_shell_call(std::string_view name, const nlohmann::json& args, std::function<void(Reply)>& reply) {
  if (!is_worker_shell_call(name)) return false;
  std::string path = text_arg(args, "path");
  if (auto refusal = path_text_refusal(path)) reply(fail(*refusal));
  else reply(file_bytes(path));
  return true;
}

}  // namespace corvalen::shell_calls
