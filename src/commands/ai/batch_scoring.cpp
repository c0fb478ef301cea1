/*
 * Scores candidates against one initiator by asking a chat model in batches, and registers that
 * work as a task command. Each batch is one request sent after the previous one has been answered;
 * the reply text is cut down to its JSON array, read strictly into id and score pairs, then
 * filtered against the ids that batch sent. Setup is done once before the first batch and the
 * audit record is written once after the last. A failed request or an unreadable reply ends the
 * whole run with an error, and the scores of earlier batches are not returned.
 */
#include "commands/ai/batch_scoring.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai/match_analysis.hpp"
#include "commands/ai_common/prompt_text.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/catalogue.hpp"
#include "commands/http_retry.hpp"
#include "commands/list_bounds.hpp"
#include "commands/matchmaker_dashboard.hpp"
#include "domain/ai_audit.hpp"
#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "models/json_reader.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLogTarget = "corvalen::commands::ai::batch_scoring";
// Also the stride of the loop in batch_ai_scoring, so it decides how many requests a list costs:
// 10 candidates take one, 11 take two.
constexpr std::size_t kBatchSize = 10;

// The member names asked for here, candidateId and score, are the ones read_item looks up, and the
// 0 to 100 scale is the range parse_batch_scores keeps; change them together.
constexpr std::string_view kSystemPrompt =
    "你是一个顶级的资深红娘。请根据发起方的个人资料与择偶要求，对以下候选人进行匹配度打分（0-100分）。请综合考虑双方的硬性条件、"
    "价值观、自我介绍等所有细节。严格只输出一个包含打分结果的 JSON 数组，格式为 [{\"candidateId\": 123, \"score\": 85}, ...]，"
    "绝对不要输出任何 markdown 标记、解释或其他废话。";

// A JSON integer within the signed 64-bit range; texts, fractions and exponents are refused.
std::expected<std::int64_t, std::string> strict_int(const nlohmann::json& v, std::string_view name) {
  // Tested first because nlohmann's is_number_integer is also true for unsigned values, and
  // reading one above the signed maximum as int64 would wrap. So 9223372036854775808 is refused
  // here, while -5 falls through to the signed branch.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("`{}`: integer out of range", name));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // A number such as 85.0 is stored as a float, fails this test and is refused, not rounded.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(fmt::format("`{}`: invalid type: {}, expected i64", name, v.type_name()));
}

struct ScoreItem {
  std::int64_t candidate_id;
  std::int64_t score;
};

// Reads one element of the reply in either of two shapes: {"candidateId": 123, "score": 85}, where
// further members are ignored, or the positional pair [123, 85]. It checks types only; ranges are
// left to parse_batch_scores.
std::expected<ScoreItem, std::string> read_item(const nlohmann::json& item) {
  const nlohmann::json* id = nullptr;
  const nlohmann::json* score = nullptr;
  if (item.is_object()) {
    auto i = item.find("candidateId");
    auto s = item.find("score");
    if (i == item.end()) return std::unexpected(std::string("missing field `candidateId`"));
    if (s == item.end()) return std::unexpected(std::string("missing field `score`"));
    id = &*i;
    score = &*s;
  } else if (item.is_array()) {
    if (item.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", item.size()));
    id = &item[0];
    score = &item[1];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct AiScoreResult", item.type_name()));
  }
  auto i = strict_int(*id, "candidateId");
  if (!i) return std::unexpected(i.error());
  auto s = strict_int(*score, "score");
  if (!s) return std::unexpected(s.error());
  return ScoreItem{*i, *s};
}

}  // namespace

std::string_view batch_scoring_system_prompt() { return kSystemPrompt; }

// All or nothing: the first item that cannot be read fails the entire text, and an empty array
// gives an empty list. `batch` is only a label for the error messages.
std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, std::string> parse_batch_score_items(
    std::string_view content, std::string_view batch) {
  std::string_view trimmed = text::trim(content);
  std::string_view array_text = trimmed;
  // Models may wrap the array in prose or a code fence despite the prompt, so text that does not
  // open with a bracket has the array extracted first. Text that does open with one goes to the
  // parser whole.
  if (!trimmed.starts_with('[')) {
    auto slice = extract_json_array(trimmed);
    if (!slice) return std::unexpected(fmt::format("无法从 AI 返回中提取 JSON 数组（{}）: {}", batch, trimmed));
    array_text = *slice;
  }
  // The message quotes model output, so the finished string is passed through lossy_utf8 as a
  // whole.
  auto failed = [&](std::string_view why) {
    return std::unexpected(text::lossy_utf8(fmt::format("JSON 解析失败（{}）: {} | 原文: {}", batch, why, array_text)));
  };
  // Strict: an item that names a member twice is refused, not read with either value.
  auto strict = models::json_reader::parse_strict(array_text);
  if (!strict) return failed(strict.error());
  const nlohmann::json& parsed = *strict;
  if (!parsed.is_array()) return failed(fmt::format("invalid type: {}, expected a sequence", parsed.type_name()));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& item : parsed) {
    auto read = read_item(item);
    if (!read) return failed(read.error());
    out.emplace_back(read->candidate_id, read->score);
  }
  return out;
}

// Malformed items fail the batch through parse_batch_score_items, whereas well-formed ones with
// unusable values are merely dropped. The result can therefore be shorter than `sent_ids`: a
// candidate the model left out gets no entry, and an id it repeated keeps each valid entry, in
// reply order.
std::expected<std::vector<AiBatchScore>, std::string> parse_batch_scores(std::string_view content, std::size_t batch,
                                                                         const std::vector<std::int64_t>& sent_ids) {
  auto items = parse_batch_score_items(content, fmt::format("第 {} 批", batch));
  if (!items) return std::unexpected(items.error());
  std::vector<AiBatchScore> out;
  for (const auto& [id, score] : *items) {
    // Both ends of the scale are kept: 0 and 100 pass, -1 and 101 are skipped without a log line.
    if (id <= 0 || score < 0 || score > 100) continue;
    // A score for someone who was not in this batch would be shown against the wrong person.
    if (std::find(sent_ids.begin(), sent_ids.end(), id) == sent_ids.end()) {
      log::warn(kLogTarget, "[AI批量打分] 第 {} 批返回了未发送的候选人 id={}，已丢弃", batch, id);
      continue;
    }
    // The narrowing cannot lose anything, since the score is already known to lie in 0 to 100.
    out.push_back({id, static_cast<std::int32_t>(score)});
  }
  return out;
}

std::expected<std::vector<AiBatchScore>, std::string> batch_ai_scoring(AiThrottle& throttle, const SharedPool& shared,
                                                                       const std::string& jwt_token,
                                                                       const models::Member& initiator,
                                                                       const std::vector<models::Member>& candidates) {
  // This command sends the token as it is: the cloud refuses a blank one.
  auto setup = prepare_ai_call(throttle, shared, jwt_token, false);
  // Runs once per command, not per batch, so a refusal here comes before any request is sent.
  if (!setup) return std::unexpected(setup.error());
  const std::string& url = setup->url;
  std::string initiator_text = format_client_profile_text(initiator);

  auto started = std::chrono::steady_clock::now();
  std::vector<AiBatchScore> results;
  // With 23 candidates `first` takes 0, 10 and 20, and the min cuts the last range at 23, giving
  // batches of 10, 10 and 3. `batch` counts from 1 for the messages. An empty list sends nothing
  // and returns an empty result.
  for (std::size_t first = 0, batch = 1; first < candidates.size(); first += kBatchSize, ++batch) {
    std::vector<models::Member> members(candidates.begin() + static_cast<std::ptrdiff_t>(first),
                                        candidates.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(first + kBatchSize, candidates.size())));
    // Collected per batch, not for the whole list, so that an id belonging to another batch is
    // rejected too.
    std::vector<std::int64_t> sent_ids;
    for (const auto& m : members) sent_ids.push_back(m.id);
    std::string user = fmt::format("【发起方信息】\n{}\n\n【候选人列表（JSON）】\n{}", initiator_text,
                                   candidate_brief_json(members));
    log::info(kLogTarget, "[AI批量打分] 第 {} 批，共 {} 人，开始请求...", batch, members.size());
    // Only "messages", each message's members in byte order of their names.
    nlohmann::json body{{"messages", nlohmann::json::array({{{"role", "system"}, {"content", kSystemPrompt}},
                                                            {{"role", "user"}, {"content", user}}})}};
    auto reply = post_json_with_retry(http::shared_http_client(), url, jwt_token, request_body_text(body),
                                      fmt::format("AI批量打分第{}批", batch), std::nullopt);
    if (!reply) return std::unexpected(reply.error().to_string());
    if (!reply->ok()) {
      std::string text = reply->body_or_empty();
      // A quota message found in the error body is returned alone, without the status and batch
      // number that the general error adds.
      if (auto quota = quota_exceeded_message(text)) return std::unexpected(*quota);
      return std::unexpected(
          fmt::format("API 返回错误 {} (第 {} 批): {}", http::status_text(reply->status), batch, text));
    }
    auto content = first_choice_content(reply->body);
    if (!content) return std::unexpected(content.error());
    log::debug(kLogTarget, "[AI批量打分] 第 {} 批原始返回: {}", batch, *content);
    auto scores = parse_batch_scores(*content, batch, sent_ids);
    if (!scores) return std::unexpected(scores.error());
    results.insert(results.end(), scores->begin(), scores->end());
    log::info(kLogTarget, "[AI批量打分] 第 {} 批完成，本批解析 {} 条结果", batch, members.size());
  }
  log::info(kLogTarget, "[AI批量打分] 全部完成，共 {} 个打分结果", results.size());
  // Spans all the batches with their retries and parsing, but not the setup before `started`.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Reached only when every batch succeeded; the early returns above skip it. The count passed is
  // of candidates submitted, not of scores obtained.
  audit_ai_invocation_logging_failure(setup->pool, "batch_ai_scoring", static_cast<std::uint64_t>(elapsed.count()),
                                      true, candidates.size());
  return results;
}

// Arguments are converted before any scoring starts, and the candidate list is bounded by
// kMatchCandidates. An error text from batch_ai_scoring becomes the command's rejection; otherwise
// the reply is an array in which the model's `score` appears as `aiScore`.
void register_batch_scoring_commands(Catalogue& catalogue) {
  catalogue.add("batch_ai_scoring", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto initiator = call.args.required_with("initiator", [](const nlohmann::json& v) { return models::member_from_json(v); });
    auto candidates =
        call.args.required_list_with("candidates", list_bounds::kMatchCandidates, [](const nlohmann::json& v) { return models::members_from_json(v); });
    auto r = batch_ai_scoring(call.throttle(), call.shared_pool(), token, initiator, candidates);
    if (!r) return reject(r.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& s : *r) out.push_back(ReplyJson{{"candidateId", s.candidate_id}, {"aiScore", s.ai_score}});
    return out;
  });
}

}  // namespace corvalen
