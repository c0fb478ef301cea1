// The AI progress analysis of a work order (analyze_match_progress, "情感辅导"): both clients'
// profiles, the earlier progress and the latest chat text or screenshots go to the model through
// the cloud's chat-completions proxy; its answer becomes an AI-generated progress record of the
// work order and the work order's new match score, written with the record's sync rows in one
// transaction, with the screenshots stored as the record's attachments after the commit. Here too:
// the profile and timeline reads, the system prompt word for word, the request body, and the
// reading of the reply (texts, the score clamped to 0..100, the delta rounded half away from
// zero). Failures are AppError values. Thread-safe; the prompt and reply parts are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "commands/catalogue.hpp"
#include "commands/match_progress/query.hpp"
#include "commands/matching/mod.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class SharedPool;

// What the prompt shows of one client (columns of `members`; `self_intro` from extra_profile).
struct ProgressProfile {
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date{};
  std::optional<std::int64_t> height{};
  std::optional<std::string> highest_education{};
  std::optional<std::int64_t> annual_income{};
  std::optional<std::string> current_residence{};
  std::optional<std::string> marital_status{};
  std::optional<bool> has_house{};  // none: not known yet
  std::optional<bool> has_car{};
  std::optional<bool> is_state_employee{};
  std::optional<std::string> self_intro{};
};

// One earlier record of the work order, as the prompt's timeline lists it.
struct ProgressTimelineEntry {
  std::string record_time;
  std::optional<std::string> extracted_progress;
};

// The profile of member `member_id`; DATABASE_ERROR "找不到会员 id={}: {}" for any failure, a
// missing row included.
AppResult<ProgressProfile> load_progress_profile(const db::PoolHandle& pool, std::int64_t member_id);

// Every record of work order `work_order_id` by record time; DATABASE_ERROR with the database's text.
AppResult<std::vector<ProgressTimelineEntry>> read_progress_timeline(const db::PoolHandle& pool,
                                                                     std::int64_t work_order_id);

// The system prompt: both profile blocks (masked names, ages on `today`), the timeline heading and
// the lines of the records that have a summary when there are records at all, then the
// instructions with the reply contract. Pure.
std::string build_progress_prompt(const ProgressProfile& initiator, const ProgressProfile& target,
                                  std::span<const ProgressTimelineEntry> timeline, const LocalDate& today);
std::string build_progress_prompt(const ProgressProfile& initiator, const ProgressProfile& target,
                                  std::span<const ProgressTimelineEntry> timeline);

// The request body, members in key order: the prompt as the system message; as the user message
// the text (the input, else the default question) or, with screenshots, one JPEG data-URL part per
// Base64 image followed by the text part. No model, temperature or token limit.
nlohmann::json progress_request_body(const std::string& system_prompt, const std::optional<std::string>& input_text,
                                     const std::vector<std::string>& images_base64);

// What the model's answer means for the record and the score.
struct ProgressReading {
  std::optional<std::string> extracted_progress;
  std::optional<std::string> ai_advice;
  std::optional<std::string> ai_script;
  double new_score = 0.0;         // within 0..100, not rounded
  std::int32_t score_delta = 0;  // new minus previous score, rounded half away from zero
};

// Reads the reply against the previous score (none counts as 0). Any JSON value is accepted: texts
// only from string members of an object; "new_score" only from a number, else the previous score.
// Fails with UNKNOWN_ERROR "AI 返回格式错误: {parser error} | 原文: {reply}" when it is no JSON.
AppResult<ProgressReading> read_progress_reply(std::string_view reply, std::optional<double> previous_score);

struct ProgressAnalysisResult {
  ProgressRecord record;
  double new_score = 0.0;

  // {"record": the ProgressRecord form, "newScore": number}.
  nlohmann::ordered_json to_json() const;
};

// The whole analysis of work order `work_order_id` (see the file comment): gate, throttle permit
// (refused at once when none is free), reads, request, reply, one transaction, images, audit
// "match.progress.ai_advice". Nothing is written unless the reply was read and the commit succeeded.
AppResult<ProgressAnalysisResult> analyze_match_progress(AiThrottle& throttle, const SharedPool& shared,
                                                         const std::string& jwt_token, std::int64_t work_order_id,
                                                         const std::optional<std::string>& input_text,
                                                         const std::vector<std::string>& image_paths);

void register_match_progress_analysis_commands(Catalogue& catalogue);

}  // namespace corvalen
