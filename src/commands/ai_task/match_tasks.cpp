/*
 * Runs two kinds of background match work, each reported through task events. Batch scoring goes
 * through the candidates in order, one model call per batch, collects the accepted scores and
 * stores the best in one history row at the end. Deep analysis compares a single pair on a second
 * thread, while the task's own thread waits with a deadline. The two threads share a meeting
 * object whose lock decides whether the analysis may still write or the waiter has already given
 * up.
 */
#include "commands/ai_task/match_tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/ai/batch_scoring.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai/match_analysis.hpp"
#include "commands/ai_common/prompt_text.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/ai_task/task_events.hpp"
#include "commands/app_handle.hpp"
#include "commands/catalogue.hpp"
#include "commands/http_retry.hpp"
#include "commands/list_bounds.hpp"
#include "domain/masking.hpp"
#include "commands/matching/mod.hpp"
#include "domain/audit.hpp"
#include "runtime/task_owner.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace ai_task {
namespace {

constexpr std::string_view kLogTarget = "corvalen::commands::ai_task::match_tasks";
// Candidates per model call: 23 candidates make batches of 10, 10 and 3.
constexpr std::size_t kBatchSize = 10;
// The wording is fixed and does not follow the `limit` argument, so a change of the limit needs a
// change here too.
constexpr std::string_view kDeepAnalysisTimedOut = "深度分析超时（5分钟）";

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// One candidate of a batch prompt; nlohmann's object writes the keys in byte order.
nlohmann::json candidate_prompt_object(std::int64_t id, const DeepProfileRow& p) {
  // Age 0 stands for a missing birth date as well as for one from which no age can be computed.
  std::int32_t age = 0;
  if (p.birth_date) age = age_in_full_years(*p.birth_date, local_today()).value_or(0);
  return {{"age", age},
          {"annualIncome", or_null(p.annual_income)},
          {"candidateId", id},
          {"coreRequirements", or_null(p.core_requirements)},
          {"currentResidence", or_null(p.current_residence)},
          {"gender", p.gender},
          {"height", or_null(p.height)},
          {"highestEducation", or_null(p.highest_education)},
          {"name", mask_client_name(p.name, p.gender)},
          {"selfIntro", or_null(p.self_intro)}};
}

// Used for the log line only: 4 and 7 give "[4, 7]", an empty list gives "[]".
std::string joined_ids(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

struct ScoredCandidate {
  std::int64_t id;
  std::int64_t score;
};

// The whole background scoring; the new history row's id.
AppResult<std::int64_t> run_background_ai_match(AppHandle& app, const db::PoolHandle& pool, const std::string& task_id,
                                                const std::string& token, std::int64_t initiator_id,
                                                const std::vector<std::int64_t>& candidate_ids,
                                                std::int64_t matchmaker_id) {
  auto base = get_proxy_base_url(pool);
  if (!base) return std::unexpected(AppError::unknown(base.error()));
  std::string url = chat_completions_url(*base);
  auto initiator = load_deep_profile(pool, initiator_id);
  if (!initiator) return std::unexpected(AppError::unknown(initiator.error()));
  std::string initiator_text = format_masked_profile_text(*initiator);
  auto profiles = load_profiles(pool, candidate_ids);
  if (!profiles) return std::unexpected(AppError::unknown(fmt::format("查询候选人失败: {}", profiles.error())));

  // The clock starts after the profiles are loaded, so the audited duration covers the model calls
  // and the insert but not those reads.
  auto started = std::chrono::steady_clock::now();
  std::uint64_t progress = 0;
  // Scores stay in memory until every batch has succeeded. A failure in any batch ends the task,
  // drops the scores gathered so far and leaves no history row.
  std::vector<ScoredCandidate> results;
  for (std::size_t first = 0, batch = 1; first < candidate_ids.size(); first += kBatchSize, ++batch) {
    // The end is clamped to the list: with 23 candidates the third batch covers positions 20 to
    // 22.
    std::vector<std::int64_t> ids(candidate_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                  candidate_ids.begin() +
                                      static_cast<std::ptrdiff_t>(std::min(first + kBatchSize, candidate_ids.size())));
    // An id without a loaded profile is left out of the prompt but stays in `ids`, so it still
    // counts towards progress.
    nlohmann::json briefs = nlohmann::json::array();
    for (std::int64_t id : ids)
      if (auto p = profiles->find(id); p != profiles->end()) briefs.push_back(candidate_prompt_object(id, p->second));
    // The ordered type keeps "messages" ahead of "stream". The candidate list is embedded as JSON
    // text inside the user message, not as a nested array.
    nlohmann::ordered_json body{
        {"messages",
         nlohmann::ordered_json::array(
             {{{"role", "system"}, {"content", batch_scoring_system_prompt()}},
              {{"role", "user"},
               {"content", fmt::format("【发起方信息】\n{}\n\n【候选人列表（JSON）】\n{}", initiator_text,
                                       request_body_text(briefs))}}})},
        {"stream", false}};
    auto reply = post_json_with_retry(http::shared_http_client(), url, token, request_body_text(body),
                                      fmt::format("后台AI批量打分第{}批", batch), std::nullopt);
    if (!reply) return std::unexpected(AppError::http(fmt::format("第{}批 API 调用失败: {}", batch, reply.error().to_string())));
    if (!reply->ok()) {
      std::string text = reply->body_or_empty();
      if (reply->status == 403 || reply->status == 401) {
        // Only a 403 is searched for a quota message, which then replaces the login wording. A
        // 401, or a 403 without such a message, is reported as an expired login.
        auto quota = reply->status == 403 ? quota_exceeded_message(text) : std::nullopt;
        return std::unexpected(AppError::unknown(quota.value_or("登录已过期，请重新登录后重试")));
      }
      return std::unexpected(
          AppError::http(fmt::format("API 返回错误 {} (第{}批): {}", http::status_text(reply->status), batch, text)));
    }
    auto content = first_choice_content(reply->body);
    if (!content) return std::unexpected(AppError::unknown(content.error()));
    auto scores = parse_batch_score_items(*content, fmt::format("第{}批", batch));
    if (!scores) return std::unexpected(AppError::unknown(scores.error()));
    for (const auto& [id, score] : *scores) {
      // The model may invent ids or scores, so an item counts only if its id belongs to this batch
      // and its score lies in 0 to 100, both included. For the batch [4, 7], id 9 is dropped and
      // so is id 7 with score 101; the rest of the batch goes on.
      if (std::find(ids.begin(), ids.end(), id) == ids.end() || score < 0 || score > 100) {
        log::warn(kLogTarget, "[后台AI打分] 丢弃无效候选ID: {} (score={}), 批次候选={}", id, score, joined_ids(ids));
        continue;
      }
      results.push_back({id, score});
    }
    // Counts the ids handled, not the scores accepted, so the total is reached even when items
    // were dropped: 10/23, 20/23, 23/23.
    progress += ids.size();
    emit_progress(app, task_id, progress, candidate_ids.size());
    log::info(kLogTarget, "[后台AI打分] 任务 {} 第{}批完成，进度 {}/{}", task_id, batch, progress, candidate_ids.size());
  }
  // Stability makes ties predictable: candidates with equal scores keep the order in which the
  // batches and their replies delivered them.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  nlohmann::ordered_json top = nlohmann::ordered_json::array();
  // Keeps ten entries at most; when no score was accepted the stored text is "[]".
  for (std::size_t i = 0; i < results.size() && i < 10; ++i) top.push_back({{"id", results[i].id}, {"score", results[i].score}});

  // Acquired only now, so this function holds no connection of its own during the model calls.
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(AppError::database(conn.error()));
  if (auto r = (*conn)->execute("INSERT INTO ai_match_history (matchmaker_id, initiator_id, top_candidates) VALUES (?, ?, ?)",
                                matchmaker_id, initiator_id, top.dump());
      !r)
    return std::unexpected(AppError::database(r.error()));
  // Must be read from the connection that did the insert, because SQLite keeps the last row id per
  // connection.
  std::int64_t history_id = (*conn)->last_insert_rowid();
  // Sent after the insert, so the row exists by the time a listener receives its id.
  emit_done(app, {{"taskId", task_id}, {"historyId", history_id}});
  log::info(kLogTarget, "[后台AI打分] 任务 {} 全部完成，history_id={}", task_id, history_id);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  audit_ai_invocation(pool, "batch_score_background", static_cast<std::uint64_t>(elapsed.count()), true,
                      candidate_ids.size());
  return history_id;
}

// Where the deep analysis and the task waiting for it meet. The analysis asks `may_write` before
// it writes; once the waiter has given up, it is told no, and once it has been told yes, the
// waiter waits for the write to end rather than report a time-out that would not be true.
struct DeepAnalysisMeeting {
  // Guards the three fields below, which both threads read and write.
  std::mutex mutex;
  std::condition_variable changed;
  // `abandoned` and `writing` are never both true: each is set under the lock, and only after the
  // other was seen to be false. Neither is ever reset.
  bool abandoned = false;
  bool writing = false;
  std::optional<std::expected<PairAnalysisResult, std::string>> outcome;

  bool may_write() {
    // Test and set happen under one lock, so the waiter cannot give up between them. No
    // notification is needed, since the timed wait checks `writing` again when the deadline
    // passes.
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    writing = true;
    return true;
  }
  void finish(std::expected<PairAnalysisResult, std::string> result) {
    std::lock_guard lock(mutex);
    // After a time-out this still stores the result, but nobody reads it.
    outcome = std::move(result);
    changed.notify_all();
  }
  // The outcome, or the time-out once `deadline` has passed before the analysis began to write.
  std::expected<PairAnalysisResult, std::string> wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // With a limit of five minutes, an analysis that ends after four returns at once. One that
    // began writing at 4:59 gets past the deadline, and one that has neither ended nor begun to
    // write at 5:00 is abandoned.
    if (!changed.wait_until(lock, deadline, [&] { return outcome.has_value() || writing; })) {
      abandoned = true;
      return std::unexpected(std::string(kDeepAnalysisTimedOut));
    }
    // This wait has no deadline, so every granted `may_write` must be followed by `finish`, or the
    // task would never end.
    changed.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
  }
};

}  // namespace

AppResult<std::string> spawn_background_ai_match(AppHandle& app, const SharedPool& shared, std::string jwt_token,
                                                 std::int64_t initiator_id, std::vector<std::int64_t> candidate_ids,
                                                 std::int64_t matchmaker_id) {
  std::string token = jwt_token;
  return spawn_background_task(
      shared, token,
      [&app, token, initiator_id, ids = std::move(candidate_ids), matchmaker_id](db::PoolHandle pool,
                                                                                 const std::string& task_id) {
        // The lambda owns the token and the ids, as the task runs on after the spawner returns;
        // `app` is a reference and must outlive it. A failure leaves through the log and the error
        // event, not through the returned task id.
        auto r = run_background_ai_match(app, pool, task_id, token, initiator_id, ids, matchmaker_id);
        if (!r) {
          log::error(kLogTarget, "后台 AI 匹配任务失败 [{}]: {}", task_id, r.error().to_string());
          emit_error(app, task_id, r.error().to_string());
        }
      });
}

AppResult<std::string> spawn_background_deep_analysis(AppHandle& app, const SharedPool& shared, std::string jwt_token,
                                                      std::int64_t initiator_id, std::int64_t target_id,
                                                      std::chrono::milliseconds limit, TaskStarter start) {
  std::string token = jwt_token;
  // Filled by the spawner before the task starts; the task stops it when it ends.
  auto ticker = std::make_shared<ProgressTicker>();
  return spawn_background_task(
      shared, token,
      [&app, token, initiator_id, target_id, limit, ticker](db::PoolHandle pool, const std::string& task_id) {
        // Taken before the analysis thread is started, so the time needed to start it counts
        // against the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Shared ownership, because after a time-out the analysis thread may go on using the
        // meeting when this task has already ended.
        auto meeting = std::make_shared<DeepAnalysisMeeting>();
        // The analysis runs on a thread of its own so that the limit can be kept while it waits
        // for the model; a late result is dropped with the meeting.
        const bool started = runtime::account_tasks().spawn("deep_analysis", [meeting, pool, token, initiator_id,
                                                                               target_id] {
          // The callback lets the analysis ask for permission to write; the text beside it is the
          // same time-out message that the waiter returns.
          AnalysisAbandon abandon{[meeting] { return meeting->may_write(); }, std::string(kDeepAnalysisTimedOut)};
          meeting->finish(deep_match_analyze(pool, token, initiator_id, target_id, abandon));
        });
        // Refused only while the account's work is being stopped (logout): nothing will answer.
        if (!started) meeting->finish(std::unexpected(std::string("账号已退出，深度分析未开始")));
        auto result = meeting->wait(deadline);
        // Stopped on both paths before the closing events are sent.
        ticker->stop();
        if (!result) {
          log::error(kLogTarget, "后台深度分析任务失败 [{}]: {}", task_id, result.error());
          emit_error(app, task_id, result.error());
          return;
        }
        emit_progress(app, task_id, 100, 100);
        // `historyId` is the constant 0 here, unlike in batch scoring, and the analysis itself
        // travels as JSON text in `aiResult`.
        emit_done(app, {{"taskId", task_id}, {"historyId", 0}, {"aiResult", request_body_text(result->to_json())}});
        log::info(kLogTarget, "[后台深度分析] 任务 {} 完成", task_id);
      },
      [&app, ticker](const std::string& task_id) { *ticker = emit_task_progress(app, task_id, 10, 90); },
      std::move(start));
}

}  // namespace ai_task

void register_match_task_commands(Catalogue& catalogue) {
  catalogue.add("spawn_background_ai_match", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    // The list bound caps the number of candidates and with it the number of model calls one
    // command can cause.
    auto ids = call.args.required_list<std::int64_t>("candidateIds", list_bounds::kMatchCandidates);
    auto matchmaker = call.args.required<std::int64_t>("matchmakerId");
    return reply_with(ai_task::spawn_background_ai_match(call.app, call.shared_pool(), token, initiator, std::move(ids),
                                                         matchmaker));
  });
  catalogue.add("spawn_background_deep_analysis", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    // The command uses the fixed limit and the default starter; other callers of the spawner can
    // pass their own.
    return reply_with(ai_task::spawn_background_deep_analysis(call.app, call.shared_pool(), token, initiator, target,
                                                              ai_task::kDeepAnalysisLimit));
  });
}

}  // namespace corvalen
