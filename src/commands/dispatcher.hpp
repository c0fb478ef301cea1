// The IPC dispatcher: finds a command by its exact name in the catalogue and runs its handler,
// inline on the calling thread or as a task on the worker pool, sending exactly one reply.
// The catalogue is filled once at start-up (register_all_commands) and read-only afterwards, so
// invoke_handler may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "utils/json_text.hpp"

namespace corvalen {

struct Reply {
  bool ok;
  ReplyJson value;
};

struct Invocation {
  std::string command;
  nlohmann::json payload = nlohmann::json::object();
  bool bytes_payload = false;
  std::function<void(Reply)> reply;
  RepeatedArguments repeated{};  // noted while the shell parsed the request
};

// The process catalogue, with every built command registered.
const Catalogue& command_catalogue();

// Handles one invocation: false when the name is not registered (the caller answers
// "Command {} not found"); otherwise the handler replies, before the return for inline commands.
bool invoke_handler(AppHandle& app, Invocation invocation);
// The same against a given catalogue (tests build their own).
bool invoke_handler(const Catalogue& catalogue, AppHandle& app, Invocation invocation);

// Convenience for shells: invokes and always replies, including the not-found rejection.
void dispatch(AppHandle& app, Invocation invocation);

// The arguments of `duplicates` (noted by json_text::parse as the shells read a request) under the
// argument object that the keys `at` lead to from the root (none: the root is that object).
RepeatedArguments repeated_arguments(std::span<const json_text::DuplicateMember> duplicates,
                                     std::span<const std::string_view> at = {});

// The rejection text for an unknown command.
std::string command_not_found(std::string_view name);

// Each module that owns commands provides one registration function; this calls them all.
void register_all_commands(Catalogue& catalogue);

}  // namespace corvalen
