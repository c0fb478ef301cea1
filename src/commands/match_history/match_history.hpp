// The AI match history: ranked candidate lists of one client (the initiator) kept in
// `ai_match_history` as JSON arrays of {"id","score"}. save_match_history stores a list (the
// background AI match writes rows of the same form), get_match_history lists one matchmaker's saved
// lists page by page with a name search, and get_history_detail shows one list with the initiator
// and every stored candidate still in `members`, masked for the viewer (staff see only their own
// clients in clear). Rows are never changed here. Commands run on the worker pool; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"
#include "models/member.hpp"

namespace corvalen {

// One stored candidate: its member id and its AI score as the writer gave it.
struct CandidateScore {
  std::int64_t id = 0;
  double score = 0;

  bool operator==(const CandidateScore&) const = default;
};

// Reads a list of candidates: each an object ("id" a JSON integer within i64, "score" any number,
// other keys ignored) or the pair [id, score]. Fails with the record reader's message, e.g.
// "missing field `score`".
std::expected<std::vector<CandidateScore>, std::string> candidate_scores_from_json(const nlohmann::json& value);
// The same from stored text, where a key written twice fails with "duplicate field `{}`" and a
// syntax error with the parser's message.
std::expected<std::vector<CandidateScore>, std::string> candidate_scores_from_text(std::string_view text);
// The compact array text that is stored: [{"id":5,"score":87.0}], "[]" when empty.
std::string candidate_scores_text(const std::vector<CandidateScore>& candidates);

// One saved list as the history list shows it.
struct MatchHistoryItem {
  std::int64_t id = 0;
  std::int64_t matchmaker_id = 0;
  std::int64_t initiator_id = 0;
  std::string initiator_name;  // "已删除" when the initiator has no member row
  std::optional<std::string> initiator_avatar_url;
  std::optional<std::string> initiator_gender;
  std::int64_t candidate_count = 0;  // stored candidates, whether or not their members still exist
  std::string created_at;
};

struct MatchHistoryPage {
  std::vector<MatchHistoryItem> data;
  std::int64_t total = 0;

  nlohmann::ordered_json to_json() const;  // {"data","total"}
};

struct HistoryCandidate {
  models::Member member;
  double ai_score = 0;
};

struct MatchHistoryDetail {
  std::int64_t id = 0;
  models::Member initiator;
  std::vector<HistoryCandidate> top_candidates;

  // {"id","initiator","topCandidates":[{"member","softScore":0.0,"aiScore"}]}.
  nlohmann::ordered_json to_json() const;
};

// Stores the list in the given order; the new row's id. DATABASE_ERROR when the insert fails (also
// for an initiator without a member row).
AppResult<std::int64_t> save_match_history(const SharedPool& shared, std::int64_t matchmaker_id,
                                           std::int64_t initiator_id, const std::vector<CandidateScore>& candidates);

// One page (pages from 1 to 100000, 1 to 100 rows each) of the lists of `matchmaker_id`, newest
// first, and how many there are. A non-empty keyword keeps the lists whose initiator or any stored
// candidate has a name containing it. DATABASE_ERROR when a statement fails.
AppResult<MatchHistoryPage> get_match_history(const SharedPool& shared, std::int64_t matchmaker_id,
                                              const std::optional<std::string>& keyword, std::int64_t page,
                                              std::int64_t page_size);

// The list `history_id` with its members masked for the viewer; a stored candidate without a member
// row is left out (and logged). Fails with UNKNOWN_ERROR "历史记录 #{} 不存在", "会员 #{} 不存在",
// "top_candidates JSON 解析失败: {}" or "批量查询会员失败: {}", or DATABASE_ERROR.
AppResult<MatchHistoryDetail> get_history_detail(const SharedPool& shared, std::int64_t history_id);

// save_match_history, get_match_history, get_history_detail.
void register_match_history_commands(Catalogue& catalogue);

}  // namespace corvalen
