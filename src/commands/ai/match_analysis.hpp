// The deep analysis of one pair of clients: the model judges how well the initiator and one
// candidate fit (a score, an analysis, a script the matchmaker can send), the result is stored per
// ordered pair in ai_deep_analysis_results, and the page reads stored results back by id, by pair
// or as the list of targets already analysed. Also the pair profile loader the match prompts
// share, the reading of the chat reply record, and the open-work-order lookup of a pair.
// Failures are plain message texts, except where a query rejects with the AppError object.
// Thread-safe; any number of analyses may run at once (no throttle is taken).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/ai_common/prompt_text.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class AiThrottle;
class Catalogue;
class SharedPool;

// One analysis, fresh or stored: {"workOrderId","score","analysis","pitchScript"} in this order.
struct PairAnalysisResult {
  std::optional<std::int64_t> work_order_id;
  std::int64_t score = 50;
  std::string analysis;
  std::string pitch_script;

  nlohmann::ordered_json to_json() const;
};

// One element of get_analyzed_target_ids: {"targetId","score"}.
struct AnalyzedTarget {
  std::int64_t target_id = 0;
  std::int64_t score = 0;
};

// Reads the nine prompt fields of one member; fails with "找不到会员(id={}): {}".
std::expected<DeepProfileRow, std::string> load_deep_profile(const db::PoolHandle& pool, std::int64_t id);

// The profiles of the members with these ids that exist, by id, in one query; the database
// error's text on failure.
std::expected<std::map<std::int64_t, DeepProfileRow>, std::string> load_profiles(const db::PoolHandle& pool,
                                                                                 const std::vector<std::int64_t>& ids);

// Reads the nine prompt fields of the initiator and of the candidate; fails with
// "找不到会员(id={}): {}" naming the member whose read failed (the initiator is read first).
std::expected<std::pair<DeepProfileRow, DeepProfileRow>, std::string> load_pair_profiles(
    const db::PoolHandle& pool, std::int64_t initiator_id, std::int64_t candidate_id);

// The "content" of the first choice of a 2xx chat reply body: "响应解析失败: {}" when the body is
// no {"choices":[{"message":{"content":text}}...]}, "API 返回空结果" when "choices" is empty.
std::expected<std::string, std::string> first_choice_content(const std::expected<std::string, std::string>& body);

// The score, analysis and script of a cleaned model answer, with the fallbacks 50,
// "AI 未返回分析内容" and "AI 未返回话术"; fails with "AI 返回格式错误: {} | 原文: {}" when the
// text is not exactly one JSON value.
std::expected<PairAnalysisResult, std::string> parse_pair_analysis(const std::string& cleaned);

// Asks the model about the pair, stores the result and returns it with the pair's open work order.
// `still_wanted`, when given, is asked just before the result is written; when it says no the
// result is dropped and the operation fails with `abandoned_message`.
struct AnalysisAbandon {
  std::function<bool()> still_wanted;
  std::string abandoned_message;
};
std::expected<PairAnalysisResult, std::string> deep_match_analyze(const db::PoolHandle& pool,
                                                                  const std::string& token,
                                                                  std::int64_t initiator_id,
                                                                  std::int64_t candidate_id,
                                                                  const std::optional<AnalysisAbandon>& abandon = {});

// One judged candidate of ai_deep_match: {"candidateId","candidateName","score","analysis",
// "matchScript","generatedAt"} in this order.
struct DeepMatchResult {
  std::int64_t candidate_id = 0;
  std::string candidate_name;
  std::uint32_t score = 0;
  std::string analysis;
  std::string match_script;
  std::string generated_at;  // RFC 3339 UTC

  nlohmann::ordered_json to_json() const;
};
// The score, analysis and script of one cleaned model judgement of ai_deep_match: an object with
// the unsigned 32-bit "score" and the texts "analysis" and "match_script", no member written
// twice; none for anything else.
std::optional<DeepMatchResult> read_deep_match_score(const std::string& cleaned);

// Judges the candidates one after another against the initiator, stores each score (at most 100)
// on the live work orders from the initiator to that candidate, and returns the answers best
// first; a candidate whose call or reply fails is left out.
std::expected<std::vector<DeepMatchResult>, std::string> ai_deep_match(AiThrottle& throttle,
                                                                       const SharedPool& shared,
                                                                       const std::string& jwt_token,
                                                                       std::int64_t initiator_id,
                                                                       const std::vector<std::int64_t>& candidate_ids);

void register_match_analysis_commands(Catalogue& catalogue);

}  // namespace corvalen
