// The coarse AI pass over many candidates: `batch_ai_scoring` asks the model for a score from 0 to
// 100 for each candidate of one initiator, ten candidates per request and one request after
// another, and returns the scores it could read; nothing is stored. One failed batch fails the
// run. Failures are plain message texts. Thread-safe; each run holds one AI throttle permit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/member.hpp"

namespace corvalen {

class AiThrottle;
class Catalogue;
class SharedPool;

// One kept score: {"candidateId","aiScore"}.
struct AiBatchScore {
  std::int64_t candidate_id = 0;
  std::int32_t ai_score = 0;
};

// The system prompt of every batch scoring request, the background one included (401 bytes).
std::string_view batch_scoring_system_prompt();

// The (candidateId, score) items of a batch reply's content, in reply order and unfiltered: the
// JSON array (the whole trimmed text when it begins with "[", else its first "[" to its last "]")
// of {"candidateId","score"} objects or two-element arrays. `batch` is the batch's name in the
// failure texts ("第 1 批"): "无法从 AI 返回中提取 JSON 数组（{}）: {}", "JSON 解析失败（{}）: {} | 原文: {}".
std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, std::string> parse_batch_score_items(
    std::string_view content, std::string_view batch);

// The scores of one batch's reply content: the JSON array (the whole trimmed text when it begins
// with "[", else its first "[" to its last "]") of {"candidateId","score"} objects or two-element
// arrays, kept when the id is one of `sent_ids` and the score is from 0 to 100. `batch` numbers
// the batch in the failure texts.
std::expected<std::vector<AiBatchScore>, std::string> parse_batch_scores(std::string_view content, std::size_t batch,
                                                                         const std::vector<std::int64_t>& sent_ids);

std::expected<std::vector<AiBatchScore>, std::string> batch_ai_scoring(AiThrottle& throttle, const SharedPool& shared,
                                                                       const std::string& jwt_token,
                                                                       const models::Member& initiator,
                                                                       const std::vector<models::Member>& candidates);

void register_batch_scoring_commands(Catalogue& catalogue);

}  // namespace corvalen
