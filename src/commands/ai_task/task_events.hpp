// What the background AI jobs have in common: the task id, the spawner's checks and start of a
// job as a task of the account, the three events "task-progress", "task-done" and "task-error",
// and the progress ticker. A job keeps the pool its spawner took and the application handle (which outlives every
// task) only to emit events; it emits its own "task-done" and, on failure, one "task-error" after
// its ticker has been stopped, so no event of a task follows its last one. Emissions that reach no
// page are ignored. Thread-safe: any number of tasks and tickers run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class AppHandle;
class SharedPool;

namespace ai_task {

inline constexpr std::string_view kTaskProgressEvent = "task-progress";
inline constexpr std::string_view kTaskDoneEvent = "task-done";
inline constexpr std::string_view kTaskErrorEvent = "task-error";

// A fresh random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_task_id();

// {"taskId","progress","total"} on "task-progress".
void emit_progress(AppHandle& app, std::string_view task_id, std::uint64_t progress, std::uint64_t total);
// {"taskId","error"} on "task-error".
void emit_error(AppHandle& app, std::string_view task_id, std::string_view error);
// "task-done" with `payload`, whose first member must be "taskId" (the job builds the rest).
void emit_done(AppHandle& app, const nlohmann::ordered_json& payload);

// The ticker's next value from `current` towards `ceiling`: the ceiling of (ceiling - current) x
// 0.04, at least 1, never past the ceiling.
std::uint64_t next_tick(std::uint64_t current, std::uint64_t ceiling);

// A running progress ticker, a task of the account (runtime::account_tasks()), so a logout stops
// it too. stop() (also run by the destructor, and by assigning another ticker) aborts it and waits
// until it has ended, so nothing it sends can follow an event the job emits after stop() returns.
class ProgressTicker {
 public:
  struct State;
  ProgressTicker() = default;
  explicit ProgressTicker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ProgressTicker(ProgressTicker&&) noexcept = default;
  ProgressTicker& operator=(ProgressTicker&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ProgressTicker() { stop(); }

  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts the ticker: every 500 ms, until `ceiling` is reached, it steps with next_tick and emits
// "task-progress" current of 100. It never emits `start` itself. While the account's work is being
// stopped (logout) no ticker starts, and the returned one has already ended.
ProgressTicker emit_task_progress(AppHandle& app, std::string task_id, std::uint64_t start, std::uint64_t ceiling);

// A job's reply text parsed as JSON, or "AI 返回无效 JSON: {}" with the parser's message.
std::expected<nlohmann::json, std::string> parse_reply_json(const std::string& reply);

// The job a spawner starts: it gets the pool the spawner took and its task id. The job emits all
// of its events itself.
using TaskJob = std::function<void(db::PoolHandle pool, const std::string& task_id)>;

// The spawners' checks in their order: the pool (the CONFIG_ERROR before login, even with an empty
// token), the token not blank ("UNKNOWN_ERROR" "请先登录后再使用 AI 匹配功能"), the proxy address
// readable (its message as "UNKNOWN_ERROR"). Then a new task id, `job` started as a task of the
// account, and the id returned at once. A failed check starts nothing; a job the account's owner
// refuses (a logout is under way) is the "UNKNOWN_ERROR" "后台任务未启动：账号正在退出".
// `before_start` (when given) runs with the new id on the spawner's thread before the job starts,
// so that what it starts (a progress ticker) is running when the spawner returns. `start` runs the
// job's body; a task of runtime::account_tasks() unless the caller hands in its own starter.
using TaskStarter = std::function<void(std::function<void()>)>;
AppResult<std::string> spawn_background_task(const SharedPool& shared, std::string_view jwt_token, TaskJob job,
                                             std::function<void(const std::string& task_id)> before_start = {},
                                             TaskStarter start = {});

}  // namespace ai_task
}  // namespace corvalen
