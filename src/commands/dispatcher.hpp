// The IPC dispatcher: finds a command by its exact name in the catalogue and runs its handler,
// inline on the calling thread or as a task on the worker pool, sending exactly one reply.
// The catalogue is filled once at start-up (register_all_commands) and read-only afterwards, so
// invoke_handler may be called from any thread.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "error.hpp"
#include "models/json_reader.hpp"
#include "shell/app_handle.hpp"

namespace corvalen {

// Replies keep the member order they were built with: records with declared fields are
// ordered_json, maps built at run time (nlohmann::json) convert in their byte order.
using ReplyJson = nlohmann::ordered_json;

// What a command replies: the result JSON, or the rejection value (a JSON string for commands
// whose failures are texts, the AppError object for commands typed with AppError).
using CommandOutcome = std::expected<ReplyJson, ReplyJson>;

struct Reply {
  bool ok;
  ReplyJson value;
};

namespace detail {
template <typename T>
ReplyJson to_reply_json(const T& v) {
  if constexpr (std::is_constructible_v<ReplyJson, const T&>) return ReplyJson(v);
  else return ReplyJson(nlohmann::json(v));
}
}  // namespace detail

struct Invocation {
  std::string command;
  nlohmann::json payload = nlohmann::json::object();
  bool bytes_payload = false;
  std::function<void(Reply)> reply;
  RepeatedArguments repeated;  // noted while the shell parsed the request
};

// Everything a handler can reach: its arguments and the application handle with the states.
struct CommandCall {
  const Args& args;
  AppHandle& app;

  // A managed state by its parameter key; absent is an ArgsError in the shell's wording.
  SharedPool& shared_pool() const;
  AiThrottle& throttle() const;
  PollingState& polling_state() const;
};

using CommandHandler = std::function<CommandOutcome(CommandCall&)>;

enum class CommandKind { Inline, Task };

// Outcome helpers: convert a typed result into the reply forms.
template <typename T>
CommandOutcome reply_with(const AppResult<T>& r) {
  if (!r) return std::unexpected(r.error().to_json());
  if constexpr (std::is_void_v<T>) return ReplyJson(nullptr);
  else return detail::to_reply_json(*r);
}
template <typename T>
CommandOutcome reply_with(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(ReplyJson(r.error()));
  if constexpr (std::is_void_v<T>) return ReplyJson(nullptr);
  else return detail::to_reply_json(*r);
}

// Rejections in the two forms: the AppError object, or a message text.
inline CommandOutcome reject(const AppError& e) { return std::unexpected(e.to_json()); }
inline CommandOutcome reject(std::string_view message) { return std::unexpected(ReplyJson(message)); }

class Catalogue {
 public:
  // Registers a built command. The name must be one of the catalogue's 155 names and registered once.
  void add(std::string_view name, CommandKind kind, CommandHandler handler);
  // The handler entry of an exactly matching name, or null.
  struct Entry {
    std::string name;
    CommandKind kind;
    CommandHandler handler;
  };
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kMaxLength = 37;
  std::array<std::vector<Entry>, kMaxLength + 1> by_length_;
  std::size_t count_ = 0;
};

// Every command name of the application, in byte order (155 names).
std::span<const std::string_view> catalogue_names();
// Whether a catalogued command runs inline on the calling thread.
bool is_inline_command(std::string_view name);

// The process catalogue, with every built command registered.
const Catalogue& command_catalogue();

// Handles one invocation: false when the name is not registered (the caller answers
// "Command {} not found"); otherwise the handler replies, before the return for inline commands.
bool invoke_handler(AppHandle& app, Invocation invocation);
// The same against a given catalogue (tests build their own).
bool invoke_handler(const Catalogue& catalogue, AppHandle& app, Invocation invocation);

// Convenience for shells: invokes and always replies, including the not-found rejection.
void dispatch(AppHandle& app, Invocation invocation);

// The arguments of `duplicates` (from models::json_reader::parse_noting_duplicates) under the
// argument object that the keys `at` lead to from the root (none: the root is that object).
RepeatedArguments repeated_arguments(std::span<const models::json_reader::DuplicateMember> duplicates,
                                     std::span<const std::string_view> at = {});

// The rejection text for an unknown command.
std::string command_not_found(std::string_view name);

// Each module that owns commands provides one registration function; this calls them all.
void register_all_commands(Catalogue& catalogue);

}  // namespace corvalen
