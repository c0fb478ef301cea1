/*
 * Saves the scored candidates of one match as a JSON text in a single row, and reads such rows
 * back as a searchable page or as one detail. A page counts the stored entries without loading the
 * members behind them. The detail parses the text, loads the initiator and the candidates from the
 * members table as they are now, and masks each for the viewer before it is returned. Saving and
 * reading share one record spec, so the stored text and the parser agree. The functions keep no
 * state between calls and run their SQL through with_account_db.
 */
#include "commands/match_history/match_history.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/crm/crm_search.hpp"
#include "commands/list_bounds.hpp"
#include "domain/masking.hpp"
#include "db/sql_builder.hpp"
#include "db/sql_text.hpp"
#include "models/json_numbers.hpp"
#include "models/record_fields.hpp"
#include "utils/log.hpp"

namespace corvalen {

namespace {

using models::field;

constexpr std::string_view kLogTarget = "corvalen::commands::match_history";
constexpr std::int64_t kMaxPage = 100000;
constexpr std::int64_t kMaxPageSize = 100;

// The key "id" is also spelled out in kSearchCondition as '$.id': renaming it here alone would
// stop the search from finding newly saved lists by candidate name. The column names are empty
// because candidates are read from JSON, not from a row.
const std::array<models::Field<CandidateScore>, 2> kCandidateFields = {
    field<&CandidateScore::id>("id", ""),
    field<&CandidateScore::score>("score", ""),
};
const models::RecordSpec<CandidateScore> kCandidateSpec{"CandidateScore", kCandidateFields, true};

// The first name is the JSON key sent to the page, the second the column alias in kListSelect. An
// alias changed there must be changed here too, since read_row uses this table.
const std::array<models::Field<MatchHistoryItem>, 8> kItemFields = {
    field<&MatchHistoryItem::id>("id", "id"),
    field<&MatchHistoryItem::matchmaker_id>("matchmakerId", "matchmaker_id"),
    field<&MatchHistoryItem::initiator_id>("initiatorId", "initiator_id"),
    field<&MatchHistoryItem::initiator_name>("initiatorName", "initiator_name"),
    field<&MatchHistoryItem::initiator_avatar_url>("initiatorAvatarUrl", "initiator_avatar_url"),
    field<&MatchHistoryItem::initiator_gender>("initiatorGender", "initiator_gender"),
    field<&MatchHistoryItem::candidate_count>("candidateCount", "candidate_count"),
    field<&MatchHistoryItem::created_at>("createdAt", "created_at"),
};
const models::RecordSpec<MatchHistoryItem> kItemSpec{"MatchHistoryItem", kItemFields, false};

// Ends in an open WHERE, so a condition must follow. The left join keeps a list whose initiator is
// gone: it gets the placeholder name, and null for avatar and gender. The search compares against
// an empty name instead, so the placeholder itself is not searchable.
constexpr std::string_view kListSelect =
    "SELECT h.id, h.matchmaker_id, h.initiator_id, COALESCE(m.name, '已删除') as initiator_name, "
    "m.avatar_url as initiator_avatar_url, m.gender as initiator_gender, "
    "CAST(json_array_length(h.top_candidates) AS INTEGER) as candidate_count, h.created_at "
    "FROM ai_match_history h LEFT JOIN members m ON m.id = h.initiator_id WHERE ";

// A list matches when its initiator's current name, or the name of a member its stored list names,
// contains the keyword; "%" and "_" in the keyword match only themselves.
constexpr std::string_view kSearchCondition =
    "h.matchmaker_id = ? AND (COALESCE(m.name, '') LIKE ? ESCAPE '\\'"
    " OR EXISTS (SELECT 1 FROM members cm WHERE cm.name LIKE ? ESCAPE '\\'"
    " AND cm.id IN (SELECT CAST(json_extract(je.value, '$.id') AS INTEGER) FROM json_each(h.top_candidates) je"
    " WHERE json_valid(h.top_candidates))))";

constexpr std::string_view kPageOrder = " ORDER BY h.created_at DESC LIMIT ? OFFSET ?";

// Clamps to 1..most: with most = 100, -5 and 0 give 1, 20 stays 20 and 500 gives 100.
std::int64_t at_least_one(std::int64_t v, std::int64_t most) { return std::min(v >= 2 ? v : 1, most); }

// Writes the member as given, so masking has to be done before this call.
nlohmann::ordered_json history_candidate_json(const HistoryCandidate& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["member"] = models::member_to_json(c.member);
  out["softScore"] = models::f32_json(0.0f);  // a saved list keeps no soft score
  out["aiScore"] = models::f64_json(c.ai_score);
  return out;
}

// The members of the base select for one statement, in statement order.
db::DbValue<std::vector<models::Member>> read_members(db::Statement& st) {
  // The statement must have its values bound already. No rows gives an empty vector, not an error;
  // a failed step or an unreadable row drops what was collected so far.
  std::vector<models::Member> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto m = models::member_from_row(st);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
}

// The viewer's scope: none for a verified role other than staff, else the viewer's own account.
std::optional<std::int64_t> viewer_scope() {
  const auto [restricted, own] = resolve_staff_scope();
  if (!restricted) return std::nullopt;
  return own;
}

// The detail read on one connection of the account database.
AppResult<MatchHistoryDetail> history_detail_on(db::Connection& conn, std::int64_t history_id) {
  MatchHistoryDetail detail;
  std::string stored;
  {
    auto st = conn.prepare("SELECT id, initiator_id, top_candidates FROM ai_match_history WHERE id = ?");
    if (!st) return fail(AppError::database(st.error()));
    st->bind(1, history_id);
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) return fail(AppError::unknown(fmt::format("历史记录 #{} 不存在", history_id)));
    detail.id = st->get_int(0);
    // Holds the id just until the full member replaces it below; the query and the "not found"
    // text both need it.
    detail.initiator.id = st->get_int(1);
    stored = st->get_text(2);
  }
  // Resolved once, so the initiator and the candidates are masked under the same scope.
  const std::optional<std::int64_t> scope = viewer_scope();
  {
    auto st = conn.prepare(fmt::format("{} AND id = ?", models::MEMBER_SELECT_SQL));
    if (!st) return fail(AppError::database(st.error()));
    st->bind(1, detail.initiator.id);
    auto members = read_members(*st);
    if (!members) return fail(AppError::database(members.error()));
    if (members->empty()) return fail(AppError::unknown(fmt::format("会员 #{} 不存在", detail.initiator.id)));
    detail.initiator = std::move(members->front());
  }
  // Must come before the early return for an empty list, which hands out the initiator as well.
  mask_profile_json(detail.initiator, scope);

  auto candidates = candidate_scores_from_text(stored);
  if (!candidates) return fail(AppError::unknown(fmt::format("top_candidates JSON 解析失败: {}", candidates.error())));
  // With no ids to look up, the detail is complete and no IN query is built.
  if (candidates->empty()) return detail;

  // Keyed by id because the IN query promises no order, while the result must follow the stored
  // one: stored 7, 3 with rows arriving as 3, 7 still comes out as 7, 3.
  std::unordered_map<std::int64_t, models::Member> loaded;
  {
    auto st = conn.prepare(
        fmt::format("{} AND id IN ({})", models::MEMBER_SELECT_SQL, db::sql_placeholders(candidates->size(), ",")));
    if (!st) return fail(AppError::unknown(fmt::format("批量查询会员失败: {}", st.error())));
    // SQL parameters count from 1, the vector from 0.
    for (std::size_t i = 0; i < candidates->size(); ++i) st->bind(static_cast<int>(i + 1), (*candidates)[i].id);
    auto members = read_members(*st);
    if (!members) return fail(AppError::unknown(fmt::format("批量查询会员失败: {}", members.error())));
    for (auto& m : *members) loaded.emplace(m.id, std::move(m));
  }
  for (const auto& c : *candidates) {
    auto it = loaded.find(c.id);
    if (it == loaded.end()) {
      log::warn(kLogTarget, "get_history_detail: 候选人 #{} 加载失败（可能已删除）", c.id);
      // A missing member shortens the detail but does not fail it. The page counts stored entries,
      // so a list of 5 with one member gone shows a count of 5 there and 4 candidates here.
      continue;
    }
    // Copies the member out of the map: an id stored twice finds it again, and masking changes
    // just this entry.
    HistoryCandidate entry{it->second, c.score};
    mask_profile_json(entry.member, scope);
    detail.top_candidates.push_back(std::move(entry));
  }
  return detail;
}

}  // namespace

// Serves both the command's argument and the stored text, so a list is held to the same record
// rules when it is saved and when it is read back.
std::expected<std::vector<CandidateScore>, std::string> candidate_scores_from_json(const nlohmann::json& value) {
  return models::read_record_list(kCandidateSpec, value);
}

std::expected<std::vector<CandidateScore>, std::string> candidate_scores_from_text(std::string_view text) {
  auto parsed = models::json_reader::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return candidate_scores_from_json(*parsed);
}

// The counterpart of candidate_scores_from_text. An empty list becomes an empty JSON array, which
// the detail accepts as a list without candidates.
std::string candidate_scores_text(const std::vector<CandidateScore>& candidates) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& c : candidates) array.push_back(models::write_record(kCandidateSpec, c));
  return models::json_reader::dump_compact(array);
}

nlohmann::ordered_json MatchHistoryPage::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set to an array up front so that a page without rows is sent as [] and not as null;
  // topCandidates below is treated the same way.
  out["data"] = nlohmann::ordered_json::array();
  for (const auto& item : data) out["data"].push_back(models::write_record(kItemSpec, item));
  out["total"] = total;
  return out;
}

nlohmann::ordered_json MatchHistoryDetail::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["initiator"] = models::member_to_json(initiator);
  out["topCandidates"] = nlohmann::ordered_json::array();
  for (const auto& c : top_candidates) out["topCandidates"].push_back(history_candidate_json(c));
  return out;
}

AppResult<std::int64_t> save_match_history(const SharedPool& shared, std::int64_t matchmaker_id,
                                           std::int64_t initiator_id, const std::vector<CandidateScore>& candidates) {
  return with_account_db(shared, [&](db::Connection& conn) -> AppResult<std::int64_t> {
    auto inserted =
        conn.execute("INSERT INTO ai_match_history (matchmaker_id, initiator_id, top_candidates) VALUES (?, ?, ?)",
                     matchmaker_id, initiator_id, candidate_scores_text(candidates));
    if (!inserted) return fail(AppError::database(inserted.error()));
    // SQLite keeps the last row id per connection, so it is read here, on the connection that did
    // the insert.
    return conn.last_insert_rowid();
  });
}

AppResult<MatchHistoryPage> get_match_history(const SharedPool& shared, std::int64_t matchmaker_id,
                                              const std::optional<std::string>& keyword, std::int64_t page,
                                              std::int64_t page_size) {
  const std::int64_t page_number = at_least_one(page, kMaxPage);
  const std::int64_t limit = at_least_one(page_size, kMaxPageSize);
  // Page 3 of 20 rows skips (3 - 1) * 20 = 40. The clamps above keep the largest offset at 99999 *
  // 100 = 9999900, far from overflow.
  const std::int64_t offset = (page_number - 1) * limit;
  const std::string pattern = like_pattern(keyword.value_or(""));
  // An empty keyword lists everything of the matchmaker, like an absent one.
  const bool search = keyword && !keyword->empty();

  // The search condition names h and m, so its count needs the same join as the rows; the plain
  // count does without it.
  db::SqlBuilder count(search ? "SELECT COUNT(*) FROM ai_match_history h LEFT JOIN members m ON m.id = h.initiator_id WHERE "
                              : "SELECT COUNT(*) FROM ai_match_history WHERE ");
  db::SqlBuilder rows{std::string(kListSelect)};
  if (search) {
    // Values are bound in the order of the placeholders: the matchmaker, then the pattern for the
    // initiator's name and again for the candidates' names.
    count.push(kSearchCondition).bind(matchmaker_id).bind(pattern).bind(pattern);
    rows.push(kSearchCondition).bind(matchmaker_id).bind(pattern).bind(pattern);
  } else {
    count.push("matchmaker_id = ?").bind(matchmaker_id);
    rows.push("h.matchmaker_id = ?").bind(matchmaker_id);
  }
  // Comes last because its two placeholders follow those of the condition. The count gets no
  // limit, so total covers the matches of all pages.
  rows.push(kPageOrder).bind(limit).bind(offset);

  return with_account_db(shared, [&](db::Connection& conn) -> AppResult<MatchHistoryPage> {
    MatchHistoryPage result;
    {
      auto st = count.prepare(conn);
      if (!st) return fail(AppError::database(st.error()));
      auto row = st->step();
      if (!row) return fail(AppError::database(row.error()));
      result.total = *row ? st->get_int(0) : 0;
    }
    auto st = rows.prepare(conn);
    if (!st) return fail(AppError::database(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(AppError::database(row.error()));
      if (!*row) return result;
      auto item = models::read_row(kItemSpec, *st);
      // One unreadable row fails the whole page; rows already collected are not returned.
      if (!item) return fail(AppError::database(item.error()));
      result.data.push_back(std::move(*item));
    }
  });
}

AppResult<MatchHistoryDetail> get_history_detail(const SharedPool& shared, std::int64_t history_id) {
  return with_account_db(shared, [&](db::Connection& conn) { return history_detail_on(conn, history_id); });
}

void register_match_history_commands(Catalogue& catalogue) {
  catalogue.add("save_match_history", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    const auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    const auto initiator_id = call.args.required<std::int64_t>("initiatorId");
    // Lists longer than kMatchCandidates (100) are refused here. save_match_history has no bound
    // of its own, so another caller must limit the list itself.
    const auto candidates = call.args.required_list_with("topCandidates", list_bounds::kMatchCandidates, candidate_scores_from_json);
    return reply_with(save_match_history(call.shared_pool(), matchmaker_id, initiator_id, candidates));
  });
  catalogue.add("get_match_history", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    const auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    const auto keyword = call.args.optional<std::string>("keyword");
    const auto page = call.args.required<std::int64_t>("page");
    const auto page_size = call.args.required<std::int64_t>("pageSize");
    // Page and size go in as sent: out-of-range values are clamped by get_match_history, not
    // rejected.
    auto result = get_match_history(call.shared_pool(), matchmaker_id, keyword, page, page_size);
    if (!result) return reject(result.error());
    return result->to_json();
  });
  catalogue.add("get_history_detail", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    const auto history_id = call.args.required<std::int64_t>("historyId");
    // Required of the page, but the list is found by its id alone and masked by the viewer's role.
    (void)call.args.required<std::int64_t>("matchmakerId");
    auto result = get_history_detail(call.shared_pool(), history_id);
    if (!result) return reject(result.error());
    return result->to_json();
  });
}

}  // namespace corvalen
