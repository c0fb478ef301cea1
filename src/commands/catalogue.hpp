// The command surface that every command module builds on: the catalogue of command names, the
// registration of a built command (inline or task), what a handler reaches (its arguments and the
// application handle with the managed states) and the reply forms. A module registers its commands
// with Catalogue::add in the file that implements them; the dispatcher fills one catalogue at
// start-up and runs the handlers. The catalogue is read-only once filled.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "commands/args.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// Replies keep the member order they were built with: records with declared fields are
// ordered_json, maps built at run time (nlohmann::json) convert in their byte order.
using ReplyJson = nlohmann::ordered_json;

// What a command replies: the result JSON, or the rejection value (a JSON string for commands
// whose failures are texts, the AppError object for commands typed with AppError).
using CommandOutcome = std::expected<ReplyJson, ReplyJson>;

namespace detail {
template <typename T>
ReplyJson to_reply_json(const T& v) {
  if constexpr (std::is_constructible_v<ReplyJson, const T&>) return ReplyJson(v);
  else return ReplyJson(nlohmann::json(v));
}
}  // namespace detail

// The rest of a command handed to the account's writer (CommandCall::reply_after_write).
struct HandedWrite {
  db::PoolHandle pool;
  std::function<CommandOutcome()> write;
};

// Everything a handler can reach: its arguments and the application handle with the states.
struct CommandCall {
  const Args& args;
  AppHandle& app;
  std::optional<HandedWrite> handed{};  // set by reply_after_write

  // For a task that does its slow part (reads, checks, sealing) first and then writes: hands the
  // rest to the account's writer (DbPool::queue_write). `write` runs on a command worker once a
  // writer's turn is its own, its first acquire_for_write taking that turn; while it waits it holds
  // no worker and no thread. Its outcome is the command's reply. It outlives the call, so it holds
  // its own copies of what it needs. The handler returns what this returns.
  CommandOutcome reply_after_write(db::PoolHandle pool, std::function<CommandOutcome()> write);

  // A managed state by its parameter key; absent is an ArgsError in the shell's wording.
  SharedPool& shared_pool() const;
  AiThrottle& throttle() const;
  PollingState& polling_state() const;
};

using CommandHandler = std::function<CommandOutcome(CommandCall&)>;

// Inline commands run on the caller's thread, tasks on a command worker. A write is a task whose
// body is one write of the account database: it queues on the account's writer
// (DbPool::queue_write) and reaches a worker only with a writer's turn its own, so that writes
// waiting for their turn hold no worker. Only commands that do nothing slow before their write
// (no network, no key stretching) are writes: the turn is theirs from their start. A task that
// does slow work first hands its write on with CommandCall::reply_after_write instead.
enum class CommandKind { Inline, Task, Write };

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
  // Registers a built command. The name must be one of the catalogue's 158 names and registered once.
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

// Every command name of the application, in byte order (158 names).
std::span<const std::string_view> catalogue_names();
// Whether a catalogued command runs inline on the calling thread.
bool is_inline_command(std::string_view name);

}  // namespace corvalen
