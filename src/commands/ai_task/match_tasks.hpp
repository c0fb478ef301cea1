// The background jobs of phase-two matching: `spawn_background_ai_match` scores a list of
// candidates in batches of ten, reports progress after each batch and saves the ten best as one
// AI match history row; `spawn_background_deep_analysis` runs the deep analysis of one pair under
// a time limit, after which the analysis is abandoned and writes nothing more. Both answer at once
// with a task id; the outcome reaches the page as "task-progress", "task-done" or "task-error".
// Thread-safe; no throttle permit is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

#include "commands/ai_task/task_events.hpp"

namespace corvalen {

class AppHandle;
class Catalogue;
class SharedPool;

namespace ai_task {

inline constexpr std::chrono::seconds kDeepAnalysisLimit{300};

AppResult<std::string> spawn_background_ai_match(AppHandle& app, const SharedPool& shared, std::string jwt_token,
                                                 std::int64_t initiator_id, std::vector<std::int64_t> candidate_ids,
                                                 std::int64_t matchmaker_id);

// `limit` is kDeepAnalysisLimit for the command. The progress ticker is started here, before the
// task, so it is running when the command returns; `start` runs the task (see spawn_background_task).
AppResult<std::string> spawn_background_deep_analysis(AppHandle& app, const SharedPool& shared, std::string jwt_token,
                                                      std::int64_t initiator_id, std::int64_t target_id,
                                                      std::chrono::milliseconds limit, TaskStarter start = {});

}  // namespace ai_task

void register_match_task_commands(Catalogue& catalogue);

}  // namespace corvalen
