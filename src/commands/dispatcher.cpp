#include "commands/dispatcher.hpp"

#include <time.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "domain/pool.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using Clock = std::chrono::steady_clock;

// With CORVALEN_COMMAND_TIMES set, every command writes one line with its wait for a worker, its
// run and the CPU time of its thread: the page benchmark reads them to tell the core's share of a
// step from the page's, which a loaded machine cannot do by wall-clock alone.
bool command_times_on() {
  static const bool on = [] {
    const char* v = std::getenv("CORVALEN_COMMAND_TIMES");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Runs one part of a command, turning what it throws into its rejection.
template <typename Body>
Reply guarded_reply(std::string_view name, Body&& body) {
  try {
    auto outcome = body();
    return outcome ? Reply{true, std::move(*outcome)} : Reply{false, std::move(outcome.error())};
  } catch (const ArgsError& e) {
    return Reply{false, ReplyJson(e.what())};
  } catch (const std::exception& e) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止: {}", name, e.what());
    return Reply{false, AppError::internal(e.what()).to_json()};
  } catch (...) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止", name);
    return Reply{false, AppError::internal("未知异常").to_json()};
  }
}

void run_handler(const Catalogue::Entry& entry, AppHandle& app, Invocation& inv, Clock::time_point queued) {
  const bool timed = command_times_on();
  const Clock::time_point started = timed ? Clock::now() : Clock::time_point{};
  const double cpu_before = timed ? thread_cpu_ms() : 0.0;
  std::optional<HandedWrite> handed;
  Reply reply = guarded_reply(entry.name, [&] {
    Args args(entry.name, inv.payload, inv.bytes_payload, &inv.repeated);
    CommandCall call{args, app};
    auto outcome = entry.handler(call);
    if (outcome) handed = std::move(call.handed);
    return outcome;
  });
  // The arguments are freed before the reply leaves, so that a shell that gives memory back after a
  // large request finds them gone.
  nlohmann::json().swap(inv.payload);
  if (timed) {
    log::info("corvalen::commands", "[IPC] 命令 {} 排队 {:.1f} ms，执行 {:.1f} ms，CPU {:.1f} ms", entry.name,
              ms_between(queued, started), ms_between(started, Clock::now()), thread_cpu_ms() - cpu_before);
  }
  if (handed) {
    // The write waits for its turn as an entry of the writer's queue and replies from there.
    db::PoolHandle pool = std::move(handed->pool);
    pool->queue_write(runtime::global_pool(),
                      [name = std::string(entry.name), write = std::move(handed->write),
                       answer = std::move(inv.reply)]() mutable {
                        Reply written = guarded_reply(name, write);
                        write = nullptr;
                        if (answer) answer(std::move(written));
                      });
    return;
  }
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
  const Clock::time_point queued = command_times_on() ? Clock::now() : Clock::time_point{};
  if (entry->kind == CommandKind::Inline) {
    run_handler(*entry, app, invocation, queued);
    return true;
  }
  auto run = [entry, &app, queued, inv = std::move(invocation)]() mutable { run_handler(*entry, app, inv, queued); };
  // Without an open account the write runs at once and answers as the command does then.
  db::PoolHandle writer;
  if (entry->kind == CommandKind::Write && app.shared_pool) {
    if (auto pool = get_pool(*app.shared_pool)) writer = std::move(*pool);
  }
  if (writer) writer->queue_write(runtime::global_pool(), std::move(run));
  else runtime::global_pool().post(std::move(run));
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
