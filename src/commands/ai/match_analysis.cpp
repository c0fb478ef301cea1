/*
 * Has the model judge pairs of members, stores the judgements and reads them back.
 * `deep_match_analyze` handles one pair: it loads both profiles, asks once, and writes the
 * analysis with its log rows in a single transaction. `ai_deep_match` takes one initiator and a
 * list of candidates, asks about them one after another and puts each score on the work orders of
 * that pair. In both, the connections used for loading are given back before the model is called,
 * because a call can be slow. The command handlers at the end only read arguments, call these
 * functions and shape the reply.
 */
#include "commands/ai/match_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <limits>

#include <fmt/format.h>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/catalogue.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/list_bounds.hpp"
#include "commands/matchmaker_dashboard.hpp"
#include "commands/http_retry.hpp"
#include "commands/match_progress/query.hpp"
#include "commands/text_bounds.hpp"
#include "commands/timeline/timeline.hpp"
#include "domain/ai_audit.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/pool.hpp"
#include "models/json_reader.hpp"
#include "runtime/join.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLogTarget = "corvalen::commands::ai::match_analysis";
// Written both to the interaction row and to the activity entry, so the two records of one
// analysis carry the same label.
constexpr std::string_view kActionType = "AI深度精筛";

// The three field names the prompt demands are the ones `parse_pair_analysis` looks up; change
// them together.
constexpr std::string_view kSystemPrompt =
    "你是一位资深的线下金牌红娘。我现在会给你两位客户的详细档案（发起方与候选方）。请你深度分析他们的软性契合度（如性格互补、"
    "消费观、家庭背景、核心择偶诉求匹配度等）。请务必返回严格的 JSON 对象，包含三个字段：score（0-100的整数，代表契合度评分），"
    "analysis（深度分析，指出最匹配的点和可能存在的隐患，200字左右），pitch_script（专供红娘复制发给发起方的微信撮合推荐话术，"
    "语气要热情、专业、有针对性，150字左右）。绝对不要输出任何 Markdown 标记，只输出纯 JSON 字符串。";

// `read_deep_profile_row` reads these nine columns by position, so their order is fixed.
// `load_profiles` finds the tail from " FROM members" onwards by its exact text and replaces it.
// `json_extract` returns a value of the JSON value's own type, so a number stored under one of
// these keys arrives as an integer and is refused as a text column.
constexpr std::string_view kProfileSelect =
    "SELECT name, gender, birth_date, height, highest_education, annual_income, current_residence, "
    "json_extract(mate_preferences, '$.coreRequirements') as core_requirements, "
    "json_extract(extra_profile, '$.selfIntro') as self_intro FROM members WHERE id = ?";

// A column of the profile statement must hold its field's type; NULL is an absent value.
db::DbValue<std::optional<std::string>> text_column(const db::Statement& st, int i, std::string_view name) {
  // NULL has a column type of its own, so it has to be handled before the type test, which would
  // call it a mismatch.
  if (st.is_null(i)) return std::optional<std::string>{};
  if (st.column_type(i) != 3 /* SQLITE_TEXT */)
    return std::unexpected(fmt::format("error occurred while decoding column \"{}\": mismatched types", name));
  return std::optional<std::string>(st.get_text(i));
}
db::DbValue<std::optional<std::int64_t>> int_column(const db::Statement& st, int i, std::string_view name) {
  if (st.is_null(i)) return std::optional<std::int64_t>{};
  // SQLite lets a column hold any type and converts on reading: a height stored as the text
  // "170cm" would come out as 170. Testing the stored type turns that into an error that names the
  // column.
  if (st.column_type(i) != 1 /* SQLITE_INTEGER */)
    return std::unexpected(fmt::format("error occurred while decoding column \"{}\": mismatched types", name));
  return std::optional<std::int64_t>(st.get_int(i));
}

// Two tables, indexed by column number, say where each value goes. An entry in `ints` means an
// optional integer, an entry in `texts` an optional text, and no entry in either means a required
// text, which holds for columns 0 and 1. A new column needs a place in both tables and in
// `kNames`, and a higher loop bound.
db::DbValue<DeepProfileRow> read_deep_profile_row(const db::Statement& st) {
  DeepProfileRow row;
  std::optional<std::string>* texts[] = {nullptr, nullptr, &row.birth_date, nullptr, &row.highest_education,
                                         nullptr, &row.current_residence, &row.core_requirements, &row.self_intro};
  std::optional<std::int64_t>* ints[] = {nullptr, nullptr, nullptr, &row.height, nullptr, &row.annual_income,
                                         nullptr, nullptr, nullptr};
  static constexpr std::string_view kNames[] = {"name", "gender", "birth_date", "height", "highest_education",
                                                "annual_income", "current_residence", "core_requirements",
                                                "self_intro"};
  // Column 3, for example, has an entry in `ints` and fills `height`; column 4 has none there and
  // fills `highest_education` through `texts`. Columns after the ninth are left alone, which lets
  // `load_profiles` append the id.
  for (int i = 0; i < 9; ++i) {
    if (ints[i]) {
      auto v = int_column(st, i, kNames[i]);
      if (!v) return std::unexpected(v.error());
      *ints[i] = *v;
      continue;
    }
    auto v = text_column(st, i, kNames[i]);
    if (!v) return std::unexpected(v.error());
    // The columns without a target are name and gender: NULL fails the row there, while for the
    // others it means the value is absent.
    if (texts[i]) {
      *texts[i] = *v;
    } else if (!*v) {
      return std::unexpected(fmt::format("error occurred while decoding column \"{}\": unexpected null", kNames[i]));
    } else {
      (i == 0 ? row.name : row.gender) = **v;
    }
  }
  return row;
}

db::DbValue<DeepProfileRow> read_deep_profile(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare(kProfileSelect);
  if (!st) return std::unexpected(st.error());
  st->bind_all(id);
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // Asking for one member by id expects a row, so an empty result is a failure and not an empty
  // profile.
  if (!*has) return std::unexpected(std::string("no rows returned by a query that expected to return at least one row"));
  return read_deep_profile_row(*st);
}

// The analysis as the model gave it, before anything is written, with the audit of the call.
std::expected<PairAnalysisResult, std::string> ask_model(const db::PoolHandle& pool, const std::string& url,
                                                         const std::string& token, const std::string& body) {
  // The steady clock keeps the measured time right when the system time is changed during the
  // call.
  auto started = std::chrono::steady_clock::now();
  // Wrapping the steps in a lambda gathers all their early returns in `outcome`, so the audit
  // below runs once for success and for failure alike.
  auto outcome = [&]() -> std::expected<PairAnalysisResult, std::string> {
    auto reply = post_json_with_retry(http::shared_http_client(), url, token, body, "AI匹配分析", std::nullopt);
    if (!reply) return std::unexpected(reply.error().to_string());
    if (!reply->ok()) {
      std::string text = reply->body_or_empty();
      // The quota text is looked for under every failing status, not only 403 as in
      // `post_chat_completion`.
      if (auto quota = quota_exceeded_message(text)) return std::unexpected(*quota);
      return std::unexpected(fmt::format("API 返回错误 {}: {}", http::status_text(reply->status), text));
    }
    auto content = first_choice_content(reply->body);
    if (!content) return std::unexpected(content.error());
    return parse_pair_analysis(clean_reply_text(*content));
  }();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The recorded time covers the whole exchange, including retries inside the request and the
  // parsing of the reply.
  audit_ai_invocation_logging_failure(pool, "execute_ai_match_analysis", static_cast<std::uint64_t>(elapsed.count()),
                                      outcome.has_value(), 1);
  return outcome;
}

// The three rows of one analysis in one transaction; the new result row's id.
std::expected<std::int64_t, std::string> store_analysis(const db::PoolHandle& pool, std::int64_t account_id,
                                                        std::int64_t initiator_id, std::int64_t candidate_id,
                                                        const PairAnalysisResult& result,
                                                        const std::string& activity_text) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // Every return before the commit leaves the transaction uncommitted, so a failed insert does not
  // leave half an analysis behind.
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The interaction is filed under the initiator only; the candidate appears in the text.
  if (auto r = (*conn)->execute(
          "INSERT INTO interaction_logs (member_id, matchmaker_id, action_type, content) VALUES (?, NULL, ?, ?)",
          initiator_id, kActionType, activity_text);
      !r)
    return std::unexpected(r.error());
  // Where a uniqueness rule is hit, OR REPLACE deletes the old row and inserts a new one instead
  // of updating it, so the row id can change when a pair is analysed again.
  if (auto r = (*conn)->execute(
          "INSERT OR REPLACE INTO ai_deep_analysis_results (matchmaker_id, initiator_id, target_id, score, analysis, "
          "pitch_script) VALUES (?, ?, ?, ?, ?, ?)",
          account_id, initiator_id, candidate_id, result.score, result.analysis, result.pitch_script);
      !r)
    return std::unexpected(r.error());
  // Read immediately after the insert: the activity entry written below on the same connection
  // could change the last row id.
  std::int64_t result_id = (*conn)->last_insert_rowid();
  nlohmann::ordered_json metadata{{"deepAnalysisResultId", result_id}, {"targetId", candidate_id}};
  ActivityEntry entry{"member", initiator_id, std::string(kActionType), activity_text, std::nullopt, metadata.dump()};
  // The activity entry is the one optional row: its failure is logged and the other two are still
  // committed.
  if (auto r = insert_activity_log(**conn, entry); !r)
    log::warn(kLogTarget, "[phase2] 写入活动日志失败: {}", r.error().to_string());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return result_id;
}

// A failed lookup counts as no open work order, since the id is an addition to an analysis that is
// valid without it.
std::optional<std::int64_t> open_work_order_or_none(const db::PoolHandle& pool, std::int64_t a, std::int64_t b) {
  auto found = find_open_work_order_for_pair(pool, a, b);
  return found ? *found : std::nullopt;
}

std::expected<PairAnalysisResult, std::string> deep_analysis_result(const SharedPool& shared, std::int64_t id) {
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  std::int64_t initiator = 0;
  std::int64_t target = 0;
  PairAnalysisResult out;
  {
    // The inner block gives the statement and the connection back before the work order lookup,
    // which gets the pool itself; holding one connection while waiting for another could exhaust
    // the pool.
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(
        "SELECT initiator_id, target_id, score, analysis, pitch_script FROM ai_deep_analysis_results WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(id);
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(fmt::format("深度分析结果 #{} 不存在", id));
    initiator = st->get_int(0);
    target = st->get_int(1);
    // The pair occupies columns 0 and 1 in this query, so the score starts at column 2; in
    // `deep_analysis_for_pair` it is column 0.
    out = PairAnalysisResult{std::nullopt, st->get_int(2), st->get_text(3), st->get_text(4)};
  }
  out.work_order_id = open_work_order_or_none(*pool, initiator, target);
  return out;
}

AppResult<std::optional<PairAnalysisResult>> deep_analysis_for_pair(const SharedPool& shared,
                                                                    std::int64_t initiator_id,
                                                                    std::int64_t target_id) {
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error());
  std::optional<PairAnalysisResult> out;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(AppError::database(conn.error()));
    // The direction counts: an analysis of A as initiator and B as target is not found when asking
    // for B and A. Of several rows, the highest id wins.
    auto st = (*conn)->prepare(
        "SELECT score, analysis, pitch_script FROM ai_deep_analysis_results WHERE initiator_id = ? AND target_id = ? "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(AppError::database(st.error()));
    st->bind_all(initiator_id, target_id);
    auto has = st->step();
    if (!has) return std::unexpected(AppError::database(has.error()));
    // A pair without an analysis is a normal answer, so it returns success with no value; only
    // database trouble is an error.
    if (!*has) return std::optional<PairAnalysisResult>{};
    out = PairAnalysisResult{std::nullopt, st->get_int(0), st->get_text(1), st->get_text(2)};
  }
  out->work_order_id = open_work_order_or_none(*pool, initiator_id, target_id);
  return out;
}

AppResult<std::vector<AnalyzedTarget>> analyzed_target_ids(const SharedPool& shared, std::int64_t initiator_id) {
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(AppError::database(conn.error()));
  // Grouping gives each target one entry, however many analyses it has with this initiator.
  auto st = (*conn)->prepare(
      "SELECT target_id, score FROM ai_deep_analysis_results WHERE initiator_id = ? GROUP BY target_id HAVING MAX(id)");
  if (!st) return std::unexpected(AppError::database(st.error()));
  st->bind_all(initiator_id);
  std::vector<AnalyzedTarget> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(AppError::database(has.error()));
    if (!*has) return out;
    out.push_back({st->get_int(0), st->get_int(1)});
  }
}

// `read_deep_match_score` requires all three fields under these names. The script is called
// "match_script" in this prompt and "pitch_script" in the other one, so the two readers cannot be
// exchanged.
constexpr std::string_view kDeepMatchPrompt =
    "专业婚介红娘。返回JSON：{\"score\":0-100整数,\"analysis\":\"100-200字分析\",\"match_script\":\"50字撮合话术\"}";


// Work orders refer to members by `client_uid`, while callers hold row ids, so the two joins
// translate between them. The initiator and target roles must match as given, and tombstoned
// orders are left out.
constexpr std::string_view kDeepMatchScoreOrders =
    "SELECT o.id FROM match_work_orders o JOIN members im ON im.client_uid = o.initiator_client_uid "
    "JOIN members tm ON tm.client_uid = o.target_client_uid "
    "WHERE im.id = ? AND tm.id = ? AND o.tombstoned_at IS NULL";

// The model's judgement of one candidate, or none when the call or its reply fails.
std::optional<DeepMatchResult> judge_candidate(const std::string& url, const std::string& token,
                                               const std::string& initiator_text, const models::Member& candidate) {
  // With its `purpose` the body is a free one: nlohmann::json writes its members in name order.
  nlohmann::json body{
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", std::string(kDeepMatchPrompt)}},
                                          {{"role", "user"},
                                           {"content", fmt::format("【发起方】\n{}\n\n【候选人】\n{}", initiator_text,
                                                                   format_client_profile_text(candidate))}}})},
      {"stream", false},
      {"response_format", {{"type", "json_object"}}},
      {"purpose", "AI深度匹配"}};
  auto reply = post_json_with_retry(http::shared_http_client(), url, token, request_body_text(body), "AI深度匹配",
                                    std::nullopt);
  // Every failure from here on returns nothing, without a reason, so one bad candidate does not
  // end the run for the others.
  if (!reply || !reply->ok()) return std::nullopt;
  auto content = first_choice_content(reply->body);
  if (!content) return std::nullopt;
  auto judged = read_deep_match_score(clean_reply_text(*content));
  if (!judged) return std::nullopt;
  // The model supplies only score, analysis and script; identity and time are added from our own
  // data.
  judged->candidate_id = candidate.id;
  judged->candidate_name = candidate.name;
  judged->generated_at = timefmt::rfc3339_utc();
  return judged;
}

// Writes one score to all live work orders of the pair, or to none of them. Nothing is reported to
// the caller: each failure is logged, and the judgement still reaches the user through the answer
// of `ai_deep_match`.
void store_deep_match_score(const db::PoolHandle& pool, std::int64_t initiator_id, const DeepMatchResult& judged) {
  // The score is a field of the work orders it lands on: their snapshots are queued with it.
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) {
    log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数落库失败：{}", judged.candidate_id, tx.error());
    return;
  }
  db::Connection& conn = tx->connection();
  // The ids are collected first, and the block closes the query before the updates begin, so no
  // read cursor is open on the table being changed.
  std::vector<std::int64_t> orders;
  {
    auto st = conn.prepare(kDeepMatchScoreOrders);
    if (!st) {
      log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数落库失败：{}", judged.candidate_id, st.error());
      return;
    }
    st->bind_all(initiator_id, judged.candidate_id);
    for (;;) {
      auto row = st->step();
      if (!row) {
        log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数落库失败：{}", judged.candidate_id, row.error());
        return;
      }
      if (!*row) break;
      orders.push_back(st->get_int(0));
    }
  }
  // Without a work order for the pair there is no row to hold the score, so this return leaves the
  // database as it was.
  if (orders.empty()) {
    log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数没有落到任何工单上（本机没有匹配的锚点对）",
              judged.candidate_id);
    return;
  }
  // updated_at in the local-time form of every other writer: the lists sort on the column as text.
  const double capped = static_cast<double>(std::min<std::uint32_t>(judged.score, 100));
  // Taken once, so all orders touched by this score get the same time.
  const std::string now = timefmt::local_db_time();
  // Without a known account the scores are still written, but no snapshots are queued.
  const auto me = current_matcher_db_id();
  for (std::int64_t order : orders) {
    auto r = conn.execute("UPDATE match_work_orders SET ai_match_score = ?, updated_at = ? WHERE id = ?", capped, now,
                          order);
    // One failed update returns before the commit, so the updates already made for other orders
    // are not kept either.
    if (!r) {
      log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数落库失败：{}", judged.candidate_id, r.error());
      return;
    }
    // Runs after the UPDATE and on the same connection, so it sees the new score and belongs to
    // the same transaction.
    if (me) (void)sync::sync_work_order_by_id(conn, order, *me);
  }
  if (auto c = tx->commit(); !c) {
    log::warn(kLogTarget, "[ai_deep_match] 候选 {} 的分数落库失败：{}", judged.candidate_id, c.error());
    return;
  }
  // Only after the commit can other connections see the queued rows; an earlier kick could find
  // nothing to send.
  sync::kick_outbound_drain();
}

}  // namespace

nlohmann::ordered_json DeepMatchResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["candidateId"] = candidate_id;
  out["candidateName"] = candidate_name;
  out["score"] = score;
  out["analysis"] = analysis;
  out["matchScript"] = match_script;
  out["generatedAt"] = generated_at;
  return out;
}

// Reads all members first, then calls the model for one candidate at a time. Missing candidates
// and failed judgements are left out of the answer, so it can be shorter than the request, or
// empty, and still be a success. Only the set-up and the member reads can fail the run.
std::expected<std::vector<DeepMatchResult>, std::string> ai_deep_match(AiThrottle& throttle,
                                                                       const SharedPool& shared,
                                                                       const std::string& jwt_token,
                                                                       std::int64_t initiator_id,
                                                                       const std::vector<std::int64_t>& candidate_ids) {
  // `setup` owns the throttle permit and stays in scope to the end, so a single permit covers all
  // candidates of the run.
  auto setup = prepare_ai_call(throttle, shared, jwt_token);
  if (!setup) return std::unexpected(setup.error());
  const std::string& url = setup->url;
  const db::PoolHandle* pool = &setup->pool;

  models::Member initiator;
  // Keyed by id because an IN query promises no row order; the loop below looks members up in the
  // caller's order.
  std::map<std::int64_t, models::Member> candidates;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(fmt::format("查询发起人失败: {}", conn.error()));
    auto st = (*conn)->prepare("SELECT * FROM members WHERE id = ?");
    if (!st) return std::unexpected(fmt::format("查询发起人失败: {}", st.error()));
    st->bind_all(initiator_id);
    auto has = st->step();
    if (!has) return std::unexpected(fmt::format("查询发起人失败: {}", has.error()));
    // A missing initiator ends the run, unlike a missing candidate, since every judgement needs
    // that profile.
    if (!*has) return std::unexpected(fmt::format("发起人不存在 (id={})", initiator_id));
    auto m = models::member_from_row(*st);
    if (!m) return std::unexpected(fmt::format("查询发起人失败: {}", m.error()));
    initiator = std::move(*m);
    // With no candidates the run goes on to an empty answer without a second query.
    if (!candidate_ids.empty()) {
      std::string marks;
      // Only the first mark goes without a comma: three ids give "?,?,?".
      for (std::size_t i = 0; i < candidate_ids.size(); ++i) marks += i ? ",?" : "?";
      auto cs = (*conn)->prepare(fmt::format("SELECT * FROM members WHERE id IN ({})", marks));
      if (!cs) return std::unexpected(fmt::format("查询候选人失败: {}", cs.error()));
      // SQLite numbers its parameters from 1, hence `i + 1`.
      for (std::size_t i = 0; i < candidate_ids.size(); ++i) cs->bind(static_cast<int>(i + 1), candidate_ids[i]);
      for (;;) {
        auto row = cs->step();
        if (!row) return std::unexpected(fmt::format("查询候选人失败: {}", row.error()));
        if (!*row) break;
        auto c = models::member_from_row(*cs);
        if (!c) return std::unexpected(fmt::format("查询候选人失败: {}", c.error()));
        candidates[c->id] = std::move(*c);
      }
    }
  }

  // Started after the member reads, so the audit time covers the model calls and the storing of
  // scores.
  auto started = std::chrono::steady_clock::now();
  std::string initiator_text = format_client_profile_text(initiator);
  std::vector<DeepMatchResult> answer;
  for (std::int64_t id : candidate_ids) {
    auto found = candidates.find(id);
    // Ids that matched no member are skipped silently. The loop follows the list and not the map,
    // so an id given twice is judged twice.
    if (found == candidates.end()) continue;
    auto judged = judge_candidate(url, jwt_token, initiator_text, found->second);
    if (!judged) continue;
    // Each score is stored before the next candidate is asked about, so what is finished does not
    // depend on the later calls.
    store_deep_match_score(*pool, initiator_id, *judged);
    answer.push_back(std::move(*judged));
  }
  // The sort is stable, so equal scores keep the order of the request: 80, 92, 80 becomes 92, then
  // the first 80, then the second.
  std::stable_sort(answer.begin(), answer.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The count is the number of candidates requested, not the number judged, and the run is
  // recorded as a success even if some were dropped.
  audit_ai_invocation(*pool, "ai_deep_match", static_cast<std::uint64_t>(elapsed.count()), true, candidate_ids.size());
  return answer;
}

nlohmann::ordered_json PairAnalysisResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The member is present in every reply; without a work order it is an explicit null.
  out["workOrderId"] = work_order_id ? nlohmann::ordered_json(*work_order_id) : nlohmann::ordered_json(nullptr);
  out["score"] = score;
  out["analysis"] = analysis;
  out["pitchScript"] = pitch_script;
  return out;
}

// `load_deep_profile` takes a connection for each call, so the two parallel reads never share one,
// and the pair needs up to two from the pool at once.
std::expected<std::pair<DeepProfileRow, DeepProfileRow>, std::string> load_pair_profiles(
    const db::PoolHandle& pool, std::int64_t initiator_id, std::int64_t candidate_id) {
  // Both reads at once; the initiator's failure is named before the candidate's.
  auto [initiator, candidate] =
      runtime::side_by_side([&] { return load_deep_profile(pool, initiator_id); },
                            [&] { return load_deep_profile(pool, candidate_id); });
  if (!initiator) return std::unexpected(std::move(initiator.error()));
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return std::pair(std::move(*initiator), std::move(*candidate));
}

// Every failure gets the same wording with the id in it, and the cause behind it tells a missing
// row from a database or type error.
std::expected<DeepProfileRow, std::string> load_deep_profile(const db::PoolHandle& pool, std::int64_t id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(fmt::format("找不到会员(id={}): {}", id, conn.error()));
  auto row = read_deep_profile(**conn, id);
  if (!row) return std::unexpected(fmt::format("找不到会员(id={}): {}", id, row.error()));
  return std::move(*row);
}

// Reads many profiles with one query. Ids without a row are simply absent from the map, so callers
// have to check for them, whereas `load_deep_profile` reports a missing member as an error. One
// unreadable row fails the whole read.
std::expected<std::map<std::int64_t, DeepProfileRow>, std::string> load_profiles(const db::PoolHandle& pool,
                                                                                 const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, DeepProfileRow> out;
  if (ids.empty()) return out;
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  // The profile columns first, as read_deep_profile_row reads them, then the id.
  std::string sql(kProfileSelect);
  // Swaps the single-id condition for the list and adds the id as a tenth column. If the tail of
  // `kProfileSelect` no longer matched this text, `find` would return npos and `replace` would
  // throw.
  sql.replace(sql.find(" FROM members WHERE id = ?"), std::string::npos,
              fmt::format(", id FROM members WHERE id IN ({})", marks));
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto row = read_deep_profile_row(*st);
    if (!row) return std::unexpected(row.error());
    // Column 9 is the appended id, directly after the nine profile columns.
    out[st->get_int(9)] = std::move(*row);
  }
}

// Takes the body as an expected value, so a reply that could not be read and one that could not be
// parsed share the same message prefix.
std::expected<std::string, std::string> first_choice_content(const std::expected<std::string, std::string>& body) {
  if (!body) return std::unexpected(fmt::format("响应解析失败: {}", body.error()));
  auto read = json_text::parse(*body);
  // A parser message may quote raw bytes of the body, so the text is made valid UTF-8 before it is
  // passed on.
  if (!read) return std::unexpected(text::lossy_utf8(fmt::format("响应解析失败: {}", read.error().message)));
  nlohmann::json parsed = std::move(*read);
  if (!parsed.is_object() || !parsed.contains("choices") || !parsed["choices"].is_array())
    return std::unexpected(std::string("响应解析失败: missing field `choices`"));
  const auto& choices = parsed["choices"];
  // All choices are checked, so a malformed second choice fails a reply whose first one is fine.
  for (const auto& choice : choices) {
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object())
      return std::unexpected(std::string("响应解析失败: missing field `message`"));
    const auto& message = choice["message"];
    if (!message.contains("content") || !message["content"].is_string())
      return std::unexpected(std::string("响应解析失败: field `content` is missing or not a string"));
  }
  // The loop does nothing for an empty array, so this case needs its own test before element 0 is
  // used.
  if (choices.empty()) return std::unexpected(std::string("API 返回空结果"));
  // The loop has established that these members exist; on a const value, indexing a missing key
  // would be undefined behaviour.
  return choices[0]["message"]["content"].get<std::string>();
}

// Strict where `parse_pair_analysis` is lenient: one absent or wrongly typed field discards the
// judgement. Candidate id, name and time are left for `judge_candidate` to fill in.
std::optional<DeepMatchResult> read_deep_match_score(const std::string& cleaned) {
  auto parsed = models::json_reader::parse_strict(cleaned);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto score = parsed->find("score");
  auto analysis = parsed->find("analysis");
  auto script = parsed->find("match_script");
  if (score == parsed->end() || analysis == parsed->end() || script == parsed->end()) return std::nullopt;
  // Accepts 87 but not -5, 87.5 or "87". The upper limit protects the cast below: 4294967296 would
  // otherwise wrap to 0.
  if (!score->is_number_unsigned() || score->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  if (!analysis->is_string() || !script->is_string()) return std::nullopt;
  DeepMatchResult out;
  out.score = static_cast<std::uint32_t>(score->get<std::uint64_t>());
  out.analysis = analysis->get<std::string>();
  out.match_script = script->get<std::string>();
  return out;
}

// Fails only when the text is not JSON. Valid JSON with missing or wrongly typed fields still
// gives a result, with the placeholder texts set below in place of what the model left out.
std::expected<PairAnalysisResult, std::string> parse_pair_analysis(const std::string& cleaned) {
  auto read = json_text::parse(cleaned);
  if (!read)
    return std::unexpected(text::lossy_utf8(fmt::format("AI 返回格式错误: {} | 原文: {}", read.error().message, cleaned)));
  nlohmann::json value = std::move(*read);
  PairAnalysisResult out;
  out.analysis = "AI 未返回分析内容";
  out.pitch_script = "AI 未返回话术";
  // JSON of another kind, such as an array, is accepted too and gives the placeholders alone.
  if (!value.is_object()) return out;
  if (auto it = value.find("score"); it != value.end()) {
    // The parser stores non-negative integers as unsigned, so both kinds are handled: -5 takes
    // this branch and 87 the next. 87.5 and values above the signed 64-bit maximum match neither
    // and leave the initial score.
    if (it->is_number_integer() && !it->is_number_unsigned()) out.score = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      out.score = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("analysis"); it != value.end() && it->is_string()) out.analysis = it->get<std::string>();
  if (auto it = value.find("pitch_script"); it != value.end() && it->is_string())
    out.pitch_script = it->get<std::string>();
  return out;
}

// Order matters in this function: everything that can fail cheaply comes before the model call,
// and everything that can reject the reply comes before `store_analysis`. A run that ends early
// therefore writes no analysis row, though `ask_model` has already audited its call.
std::expected<PairAnalysisResult, std::string> deep_match_analyze(const db::PoolHandle& pool,
                                                                  const std::string& token,
                                                                  std::int64_t initiator_id,
                                                                  std::int64_t candidate_id,
                                                                  const std::optional<AnalysisAbandon>& abandon) {
  // The stored row needs the account id, so it is settled first; without it a paid model call
  // would have nowhere to go.
  auto account = current_matcher_db_id();
  if (!account) return std::unexpected(fmt::format("无法获取红娘ID: {}", account.error().to_string()));
  auto profiles = load_pair_profiles(pool, initiator_id, candidate_id);
  if (!profiles) return std::unexpected(profiles.error());
  const auto& [initiator, candidate] = *profiles;
  std::string pair_text = fmt::format("【发起方】{}\n\n【候选方】{}", format_masked_profile_text(initiator),
                                      format_masked_profile_text(candidate));
  auto base = get_proxy_base_url(pool);
  if (!base) return std::unexpected(base.error());
  // Only the messages are given; streaming off and the JSON object format come from the defaults
  // of `ChatRequest`.
  ChatRequest request{{{"system", std::string(kSystemPrompt)}, {"user", pair_text}}};
  auto result = ask_model(pool, chat_completions_url(*base), token, request_body_text(request));
  if (!result) return result;
  // Length is checked before storing, so an overlong text is refused as a whole and neither cut
  // nor written.
  if (auto refusal = text_bounds::first_too_long({{"AI 深度分析报告", result->analysis, text_bounds::kModelTextChars},
                                                  {"红娘撮合话术", result->pitch_script, text_bounds::kModelTextChars}}))
    return std::unexpected(refusal->message());

  log::debug(kLogTarget, "[AI深度分析] 发起方 {} 与候选方 {} (id={})，评分：{} 分", initiator.name, candidate.name,
             candidate_id, result->score);
  std::string activity_text =
      fmt::format("AI 深度分析了候选人「{}」与发起方的契合度，评分：{} 分", candidate.name, result->score);
  // Asked after the slow model call and just before the writes, since the wish for the result may
  // have lapsed in between. An empty `still_wanted` counts as still wanted.
  if (abandon && abandon->still_wanted && !abandon->still_wanted()) return std::unexpected(abandon->abandoned_message);
  auto stored = store_analysis(pool, *account, initiator_id, candidate_id, *result, activity_text);
  if (!stored) return std::unexpected(stored.error());
  // Looked up after storing and on a connection of its own, so a failure there cannot undo the
  // saved analysis.
  result->work_order_id = open_work_order_or_none(pool, initiator_id, candidate_id);
  return result;
}

void register_match_analysis_commands(Catalogue& catalogue) {
  catalogue.add("execute_ai_match_analysis", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error().to_string());
    // No abandon condition is passed, so an analysis started by this command is stored whenever it
    // succeeds.
    auto r = deep_match_analyze(*pool, token, initiator, target);
    if (!r) return reject(r.error());
    return r->to_json();
  });
  catalogue.add("ai_deep_match", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    // Despite its name, "targetClientId" carries the initiator; the people being judged come in
    // "candidateIds".
    auto initiator = call.args.required<std::int64_t>("targetClientId");
    // The bound matters because each id costs one SQL parameter and up to one model call, made in
    // sequence under a single permit.
    auto ids = call.args.required_list<std::int64_t>("candidateIds", list_bounds::kMatchCandidates);
    auto r = ai_deep_match(call.throttle(), call.shared_pool(), token, initiator, ids);
    if (!r) return reject(r.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& m : *r) out.push_back(m.to_json());
    return out;
  });
  catalogue.add("get_deep_analysis_result", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("id");
    auto r = deep_analysis_result(call.shared_pool(), id);
    if (!r) return reject(r.error());
    return r->to_json();
  });
  catalogue.add("get_deep_analysis_for_pair", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    auto r = deep_analysis_for_pair(call.shared_pool(), initiator, target);
    if (!r) return reject(r.error());
    // A pair that was never analysed is answered with null, which the caller can tell apart from a
    // rejection.
    if (!*r) return ReplyJson(nullptr);
    return (*r)->to_json();
  });
  catalogue.add("get_analyzed_target_ids", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto r = analyzed_target_ids(call.shared_pool(), initiator);
    if (!r) return reject(r.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& t : *r) out.push_back(ReplyJson{{"targetId", t.target_id}, {"score", t.score}});
    return out;
  });
}

}  // namespace corvalen
