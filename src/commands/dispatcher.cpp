#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

void run_handler(const Catalogue::Entry& entry, AppHandle& app, Invocation& inv) {
  Reply reply{false, nullptr};
  try {
    Args args(entry.name, inv.payload, inv.bytes_payload, &inv.repeated);
    CommandCall call{args, app};
    auto outcome = entry.handler(call);
    reply = outcome ? Reply{true, std::move(*outcome)} : Reply{false, std::move(outcome.error())};
  } catch (const ArgsError& e) {
    reply = Reply{false, ReplyJson(e.what())};
  } catch (const std::exception& e) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止: {}", entry.name, e.what());
    reply = Reply{false, AppError::internal(e.what()).to_json()};
  } catch (...) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止", entry.name);
    reply = Reply{false, AppError::internal("未知异常").to_json()};
  }
  // The arguments are freed before the reply leaves, so that a shell that gives memory back after a
  // large request finds them gone.
  nlohmann::json().swap(inv.payload);
  if (inv.reply) inv.reply(std::move(reply));
}

}  // namespace

const Catalogue& command_catalogue() {
  static const Catalogue catalogue = [] {
    Catalogue c;
    register_all_commands(c);
    return c;
  }();
  return catalogue;
}

RepeatedArguments repeated_arguments(std::span<const json_text::DuplicateMember> duplicates,
                                     std::span<const std::string_view> at) {
  RepeatedArguments out;
  for (const auto& d : duplicates) {
    if (d.path.size() < at.size() || !std::equal(at.begin(), at.end(), d.path.begin())) continue;
    // A key of the argument object itself, or the argument under which the repeating object lies.
    const std::string& argument = d.path.size() == at.size() ? d.key : d.path[at.size()];
    out.emplace(argument, models::json_reader::duplicate_field(d.key));  // the first one stays
  }
  return out;
}

std::optional<std::string> path_text_refusal(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("invalid value: {}, expected a file path without U+0000",
                     args_detail::describe(nlohmann::json(std::string(text))));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(AppHandle& app, Invocation invocation) {
  return invoke_handler(command_catalogue(), app, std::move(invocation));
}

bool invoke_handler(const Catalogue& catalogue, AppHandle& app, Invocation invocation) {
  const Catalogue::Entry* entry = catalogue.find(invocation.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Inline) {
    run_handler(*entry, app, invocation);
  } else {
    runtime::global_pool().post(
        [entry, &app, inv = std::move(invocation)]() mutable { run_handler(*entry, app, inv); });
  }
  return true;
}

void dispatch(AppHandle& app, Invocation invocation) {
  auto reply = invocation.reply;
  std::string name = invocation.command;
  if (!invoke_handler(app, std::move(invocation)) && reply) {
    reply(Reply{false, ReplyJson(command_not_found(name))});
  }
}

}  // namespace corvalen
