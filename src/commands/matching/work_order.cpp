#include "commands/matching/work_order.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "commands/timeline/timeline.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"
#include "models/json_reader.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/work_order_custody.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::matching::work_order";

const std::array<models::Field<MatchCandidate>, 2> kCandidateFields = {
    models::field<&MatchCandidate::member_id>("memberId", ""),
    models::field<&MatchCandidate::ai_score>("aiScore", ""),
};
const models::RecordSpec<MatchCandidate> kCandidateSpec{"MatchCandidate", kCandidateFields, true};

constexpr std::string_view kNeitherClientHeldMessage =
    "这两位客户都不在您名下（已转给其他红娘），无法为他们建立工单；如需撮合，请联系现任负责人";

std::string_view pending_label() { return models::work_order_status_label(models::WorkOrderStatus::Pending); }

// The calling account and the write transaction of one command. The transaction takes the write
// lock at begin, so the open-pair check and the insert of two concurrent calls cannot interleave.
struct Creation {
  std::int64_t account_id;
  db::WriteTransaction tx;
};

std::expected<Creation, std::string> begin_creation(const db::PoolHandle& pool) {
  auto me = current_matcher_db_id();
  if (!me) return std::unexpected(me.error().to_string());
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return std::unexpected(tx.error());
  return Creation{*me, std::move(*tx)};
}

// The open work order already leading from initiator to target, its (empty) transaction committed;
// none when the caller is to write a new one.
std::expected<std::optional<std::int64_t>, std::string> committed_open_work_order(Creation& c, std::int64_t initiator_id,
                                                                                 std::int64_t target_id) {
  auto open = find_open_directed_work_order(c.tx.connection(), initiator_id, target_id);
  if (!open) return std::unexpected(open.error());
  if (*open) {
    if (auto r = c.tx.commit(); !r) return std::unexpected(r.error());
  }
  return *open;
}

// Writes one activity entry inside the transaction; a failure is only logged with `warning`.
void write_activity(db::Connection& conn, ActivityEntry entry, fmt::format_string<std::string> warning) {
  if (auto r = insert_activity_log(conn, entry); !r) log::warn(kTarget, warning, r.error().to_string());
}

ActivityEntry member_entry(std::int64_t member_id, std::string action, std::string content,
                           std::optional<std::string> metadata = std::nullopt) {
  ActivityEntry e;
  e.entity_type = "member";
  e.entity_id = member_id;
  e.action_type = std::move(action);
  e.content = std::move(content);
  e.metadata = std::move(metadata);
  return e;
}

NewWorkOrder pair_work_order(std::int64_t owner, std::int64_t initiator_id, std::int64_t target_id,
                             std::optional<double> score) {
  NewWorkOrder order;
  order.batch_id = crypto::uuid_v4();
  order.work_order_uid = crypto::uuid_v4();
  order.initiator_member_id = initiator_id;
  order.target_member_id = target_id;
  order.ai_match_score = score;
  order.owner_matchmaker_id = owner;
  return order;
}

// Whether the creator may open a work order on the pair: an administrator may pair any clients of
// her team; any other account only a pair of which she, or an account under her, holds a client.
// The superior takes a work order from an account under it only when that account holds one of
// its clients, so one made on two clients that have both left the creator (an analysis answered
// after both were moved to a colleague) would stand on her device alone, under the colleague,
// where she could not even open it: the creation is refused instead, and she is told why.
std::expected<void, std::string> check_creator_holds_a_client(db::Connection& conn, const NewWorkOrder& order) {
  auto held = conn.query_int(
      "SELECT COUNT(*) FROM members WHERE id IN (?, ?) AND (matchmaker_id = ? OR matchmaker_id IN "
      "(SELECT id FROM matchmakers WHERE parent_matchmaker_id = ?))",
      order.initiator_member_id, order.target_member_id, order.owner_matchmaker_id, order.owner_matchmaker_id);
  if (!held) return std::unexpected(fmt::format("校验客户归属失败: {}", held.error()));
  if (held->value_or(0) > 0) return {};
  auto role = current_verified_role();
  if (!role) return std::unexpected(role.error().to_string());
  if (is_admin_role(*role)) return {};
  return std::unexpected(std::string(kNeitherClientHeldMessage));
}

// A pair's new work order, with the owners every other device gives it. A device that receives it
// caches the initiator's holder as its owner (the target's when it does not hold the initiator),
// and this device does the same at the client's next custody change; made by someone who does not
// hold the initiator (an analysis that came back after its initiator was moved to a colleague, an
// administrator pairing her matchmakers' clients), the creator's name stood on this device alone,
// and the team page and the holder's own device counted the work order for two matchmakers.
db::DbValue<std::int64_t> insert_pair_work_order(db::Connection& conn, const NewWorkOrder& order) {
  if (auto allowed = check_creator_holds_a_client(conn, order); !allowed) return std::unexpected(allowed.error());
  auto id = insert_match_work_order(conn, order);
  if (!id) return id;
  auto holder = conn.query_int("SELECT matchmaker_id FROM members WHERE id = ?", order.initiator_member_id);
  if (!holder) return std::unexpected(holder.error());
  if (!*holder || **holder == order.owner_matchmaker_id) return id;
  auto uid = conn.query_text("SELECT initiator_client_uid FROM match_work_orders WHERE id = ?", *id);
  if (!uid) return std::unexpected(uid.error());
  if (!*uid || (*uid)->empty()) return id;
  if (auto r = sync::recompute_client_work_order_owners(conn, **uid); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace

const models::RecordSpec<MatchCandidate>& match_candidate_spec() { return kCandidateSpec; }

db::DbValue<std::int64_t> insert_match_work_order(db::Connection& conn, const NewWorkOrder& order) {
  auto r = conn.execute(
      "INSERT INTO match_work_orders (batch_id, initiator_member_id, target_member_id, ai_match_score, status, "
      "work_order_type, owner_matchmaker_id, co_matchmaker_id, work_order_uid, initiator_client_uid, "
      "target_client_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT client_uid FROM members WHERE id = ?), "
      "(SELECT client_uid FROM members WHERE id = ?))",
      order.batch_id, order.initiator_member_id, order.target_member_id, order.ai_match_score, pending_label(),
      order.work_order_type, order.owner_matchmaker_id, order.co_matchmaker_id, order.work_order_uid,
      order.initiator_member_id, order.target_member_id);
  if (!r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}

db::DbValue<std::optional<std::int64_t>> find_open_directed_work_order(db::Connection& conn, std::int64_t initiator_id,
                                                                      std::int64_t target_id) {
  // Tombstoned work orders are hidden by every view, so they never count as the pair's open one.
  return conn.query_int(
      "SELECT o.id FROM match_work_orders o JOIN members im ON im.client_uid = o.initiator_client_uid "
      "JOIN members tm ON tm.client_uid = o.target_client_uid "
      "WHERE im.id = ? AND tm.id = ? AND o.status != ? AND o.tombstoned_at IS NULL LIMIT 1",
      initiator_id, target_id, models::work_order_status_label(models::WorkOrderStatus::Terminated));
}

std::string work_order_metadata(std::string_view work_order_uid) {
  return models::json_reader::dump_compact(nlohmann::json{{"workOrderUid", work_order_uid}});
}

std::expected<std::string, std::string> generate_match_work_orders(const db::PoolHandle& pool,
                                                                   std::int64_t initiator_id,
                                                                   const std::vector<MatchCandidate>& candidates) {
  auto c = begin_creation(pool);
  if (!c) return std::unexpected(c.error());
  const std::int64_t me = c->account_id;
  db::Connection& conn = c->tx.connection();
  const std::string batch_id = crypto::uuid_v4();
  for (const auto& candidate : candidates) {
    NewWorkOrder order = pair_work_order(me, initiator_id, candidate.member_id, candidate.ai_score);
    order.batch_id = batch_id;
    if (auto r = insert_pair_work_order(conn, order); !r) return std::unexpected(r.error());
    (void)sync::publish_work_order_upsert(conn, order.work_order_uid, me);
  }

  const std::size_t n = candidates.size();
  const std::string batch_sentence =
      fmt::format("系统已通过 AI 深度精筛，为客户匹配出 {} 位高优候选人，初始状态：待双方确认", n);
  if (auto r = conn.execute(
          "INSERT INTO interaction_logs (member_id, matchmaker_id, action_type, content) VALUES (?, NULL, ?, ?)",
          initiator_id, "AI批量初筛", batch_sentence);
      !r) {
    return std::unexpected(r.error());
  }
  write_activity(conn, member_entry(initiator_id, "AI批量初筛", batch_sentence), "[work_order] 写入活动日志失败: {}");
  for (const auto& candidate : candidates) {
    write_activity(conn,
                   member_entry(candidate.member_id, "AI批量初筛",
                                fmt::format("被 AI 精筛匹配，进入候选列表（共{}人）", n)),
                   "[work_order] 写入候选人活动日志失败: {}");
  }
  if (auto r = c->tx.commit(); !r) return std::unexpected(r.error());
  sync::kick_outbound_drain();
  return batch_id;
}

std::expected<std::int64_t, std::string> create_work_order(const db::PoolHandle& pool, std::int64_t initiator_id,
                                                           std::int64_t target_id, std::optional<std::int64_t> score) {
  auto c = begin_creation(pool);
  if (!c) return std::unexpected(c.error());
  const std::int64_t me = c->account_id;
  db::Connection& conn = c->tx.connection();
  auto open = committed_open_work_order(*c, initiator_id, target_id);
  if (!open) return std::unexpected(open.error());
  if (*open) return **open;

  std::optional<double> ai_score;
  if (score) ai_score = static_cast<double>(*score);
  const NewWorkOrder order = pair_work_order(me, initiator_id, target_id, ai_score);
  auto id = insert_pair_work_order(conn, order);
  if (!id) return std::unexpected(id.error());

  const std::string metadata = work_order_metadata(order.work_order_uid);
  write_activity(conn, member_entry(initiator_id, "创建工单", "创建工单", metadata),
                 "[work_order] 写入发起方活动日志失败: {}");
  write_activity(conn, member_entry(target_id, "创建工单", "被加入工单", metadata),
                 "[work_order] 写入目标方活动日志失败: {}");
  (void)sync::publish_work_order_upsert(conn, order.work_order_uid, me);
  if (auto r = c->tx.commit(); !r) return std::unexpected(r.error());
  sync::kick_outbound_drain();
  return *id;
}

std::expected<std::int64_t, std::string> create_work_order_from_analysis(const db::PoolHandle& pool,
                                                                         std::int64_t initiator_id,
                                                                         std::int64_t target_id, std::int64_t score,
                                                                         const std::string& analysis,
                                                                         const std::string& pitch_script) {
  auto c = begin_creation(pool);
  if (!c) return std::unexpected(c.error());
  const std::int64_t me = c->account_id;
  db::Connection& conn = c->tx.connection();
  auto open = committed_open_work_order(*c, initiator_id, target_id);
  if (!open) return std::unexpected(open.error());
  if (*open) return **open;

  const NewWorkOrder order = pair_work_order(me, initiator_id, target_id, static_cast<double>(score));
  auto id = insert_pair_work_order(conn, order);
  if (!id) return std::unexpected(id.error());

  sync::NewProgressRecord first;
  first.record_time = timefmt::local_db_time();
  first.extracted_progress = analysis;
  if (!pitch_script.empty()) first.ai_script = pitch_script;
  first.is_ai_generated = true;
  auto appended = sync::append_progress_and_sync(me, conn, first, *id);
  if (!appended) return std::unexpected(fmt::format("写入进展记录失败: {}", appended.error()));
  if (appended->event_ids.empty()) {
    log::debug(kTarget, "[work_order] 首条进展无收件人（本机为唯一持有人）: {}", order.work_order_uid);
  }
  (void)sync::publish_work_order_upsert(conn, order.work_order_uid, me);

  const std::string metadata = work_order_metadata(order.work_order_uid);
  ActivityEntry on_work_order;
  on_work_order.entity_type = "work_order";
  on_work_order.entity_id = *id;
  on_work_order.action_type = "AI深度精筛";
  on_work_order.content = fmt::format("AI 深度分析完成，匹配度 {} 分", score);
  on_work_order.metadata = metadata;
  write_activity(conn, std::move(on_work_order), "[work_order] 写入工单活动日志失败: {}");
  write_activity(conn, member_entry(initiator_id, "AI深度精筛", "基于 AI 精析创建工单", metadata),
                 "[work_order] 写入活动日志失败: {}");
  write_activity(conn, member_entry(target_id, "AI深度精筛", "被 AI 精析加入工单", metadata),
                 "[work_order] 写入目标方活动日志失败: {}");
  if (auto r = c->tx.commit(); !r) return std::unexpected(r.error());
  sync::kick_outbound_drain();
  return *id;
}

void register_matching_work_order_commands(Catalogue& catalogue) {
  catalogue.add("generate_match_work_orders", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto candidates = call.args.required_list_with("candidates", list_bounds::kMatchCandidates, [](const nlohmann::json& v) {
      return models::read_record_list(kCandidateSpec, v);
    });
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error().to_string());
    return reply_with(generate_match_work_orders(*pool, initiator, candidates));
  });
  catalogue.add("create_work_order", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    auto score = call.args.optional<std::int64_t>("score");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error().to_string());
    return reply_with(create_work_order(*pool, initiator, target, score));
  });
  catalogue.add("create_work_order_from_analysis", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    auto score = call.args.required<std::int64_t>("score");
    auto analysis = call.args.required<std::string>("analysis");
    auto pitch_script = call.args.required<std::string>("pitchScript");
    if (auto refusal = text_bounds::first_too_long({{"AI 深度分析报告", analysis, text_bounds::kModelTextChars},
                                                    {"红娘撮合话术", pitch_script, text_bounds::kModelTextChars}}))
      return reject(refusal->message());
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error().to_string());
    return reply_with(create_work_order_from_analysis(*pool, initiator, target, score, analysis, pitch_script));
  });
}

}  // namespace corvalen
