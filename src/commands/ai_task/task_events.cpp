/*
 * Starts background jobs and delivers their events. The spawner checks on the caller's thread,
 * then passes the job its pool and id through the account's task owner or a given starter. A
 * ticker and its handle share one State: the handle sets stop, the task answers with ended, and
 * one condition variable carries both signals.
 */
#include "commands/ai_task/task_events.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "commands/ai_common/proxy.hpp"
#include "commands/app_handle.hpp"
#include "domain/pool.hpp"
#include "runtime/task_owner.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen::ai_task {
namespace {

constexpr std::string_view kLoginFirst = "请先登录后再使用 AI 匹配功能";
constexpr std::string_view kRefusedAtLogout = "后台任务未启动：账号正在退出";
constexpr auto kTickInterval = std::chrono::milliseconds(500);

}  // namespace

std::string new_task_id() { return crypto::uuid_v4(); }

void emit_progress(AppHandle& app, std::string_view task_id, std::uint64_t progress, std::uint64_t total) {
  // Converting to nlohmann::json sorts the members by name, so the event carries progress, taskId,
  // total, whatever order is written here.
  nlohmann::ordered_json payload = {{"taskId", task_id}, {"progress", progress}, {"total", total}};
  app.emit(kTaskProgressEvent, nlohmann::json(payload));
}

void emit_error(AppHandle& app, std::string_view task_id, std::string_view error) {
  nlohmann::ordered_json payload = {{"taskId", task_id}, {"error", error}};
  app.emit(kTaskErrorEvent, nlohmann::json(payload));
}

void emit_done(AppHandle& app, const nlohmann::ordered_json& payload) {
  app.emit(kTaskDoneEvent, nlohmann::json(payload));
}

// Steps shrink as the ceiling nears: from 60 towards 95, 35 x 0.04 = 1.4 rounds up to 2 and gives
// 62; from 94 the step is 1 and gives 95. The early return also keeps the unsigned subtraction
// from wrapping.
std::uint64_t next_tick(std::uint64_t current, std::uint64_t ceiling) {
  if (current >= ceiling) return ceiling;
  double raw = std::ceil(static_cast<double>(ceiling - current) * 0.04);
  // Converting a double beyond the integer's range is undefined behaviour, so the value is clamped
  // before the cast.
  std::uint64_t step = raw <= 0 ? 0
                       : raw >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                           ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(raw);
  if (step == 0) step = 1;
  // Comparing the remaining distance, rather than current + step, avoids overflow near the top of
  // the range.
  return ceiling - current <= step ? ceiling : current + step;
}

struct ProgressTicker::State {
  std::mutex mutex;
  // The _any variant is required because only it can wait on a stop_token, which lets a logout
  // wake the ticker at once.
  std::condition_variable_any changed;
  bool stop = false;
  bool ended = false;
};

void ProgressTicker::stop() {
  // There is no state after default construction, a move or an earlier stop(), so repeated calls
  // do nothing.
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->ended; });
  // Unlock first: the reset may free the State, and the mutex must not be destroyed while held.
  lock.unlock();
  state_.reset();
}

ProgressTicker emit_task_progress(AppHandle& app, std::string task_id, std::uint64_t start, std::uint64_t ceiling) {
  auto state = std::make_shared<ProgressTicker::State>();
  auto tick = [&app, state, task_id = std::move(task_id), start, ceiling](std::stop_token owner_stop) {
    std::uint64_t current = start;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        // The wait comes before the first step, so nothing is emitted for the first 500 ms, and
        // nothing at all if start is already at the ceiling.
        state->changed.wait_for(lock, owner_stop, kTickInterval, [&] { return state->stop; });
        if (state->stop || owner_stop.stop_requested() || current >= ceiling) break;
      }
      current = next_tick(current, ceiling);
      // Emitted without the lock, so listeners never run while the ticker's mutex is held.
      emit_progress(app, task_id, current, 100);
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  };
  // A refused task never runs its last lines, so ended is set here; otherwise stop() would wait
  // forever.
  if (!runtime::account_tasks().spawn("progress ticker", std::move(tick))) state->ended = true;
  return ProgressTicker(std::move(state));
}

std::expected<nlohmann::json, std::string> parse_reply_json(const std::string& reply) {
  auto read = json_text::parse(reply);
  // The parser quotes the bytes it last read, which may end inside a character.
  if (!read) return std::unexpected(text::lossy_utf8(fmt::format("AI 返回无效 JSON: {}", read.error().message)));
  return std::move(*read);
}

AppResult<std::string> spawn_background_task(const SharedPool& shared, std::string_view jwt_token, TaskJob job,
                                             std::function<void(const std::string& task_id)> before_start,
                                             TaskStarter start) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (text::trim(jwt_token).empty()) return fail(AppError::unknown(std::string(kLoginFirst)));
  // The address itself is discarded; this read only makes an unreadable setting fail before a task
  // exists.
  if (auto base = get_proxy_base_url(*pool); !base) return fail(AppError::unknown(base.error()));
  std::string task_id = new_task_id();
  if (before_start) before_start(task_id);
  // The pool is moved on to the job, which needs the mutable lambda and means the body may run
  // only once.
  std::function<void()> body = [job = std::move(job), pool = std::move(*pool), task_id]() mutable {
    job(std::move(pool), task_id);
  };
  // A caller's starter returns nothing, so with one the id is returned without any refusal being
  // noticed.
  if (start) start(std::move(body));
  else if (!runtime::account_tasks().spawn("ai_task", std::move(body)))
    return fail(AppError::unknown(std::string(kRefusedAtLogout)));
  return task_id;
}

}  // namespace corvalen::ai_task
