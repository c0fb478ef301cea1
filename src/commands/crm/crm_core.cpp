#include "commands/crm/crm_core.hpp"

#include <array>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/crm/crm_write.hpp"
#include "commands/crm/member_bounds.hpp"
#include "commands/crm/member_outbound.hpp"
#include "domain/sensitive.hpp"
#include "commands/crm_records/service_records.hpp"
#include "commands/crm_records/status_logs.hpp"
#include "commands/text_bounds.hpp"
#include "commands/timeline/timeline.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "models/matchmaker.hpp"
#include "runtime/kicked_drain.hpp"
#include "sync/activity_sync.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/json_text.hpp"
#include "models/member.hpp"

namespace corvalen {

void merge_missing_keys(nlohmann::json& target, nlohmann::json source) {
  if (!source.is_object() || !target.is_object()) return;
  for (auto& [key, value] : source.items()) {
    if (!target.contains(key)) target[key] = std::move(value);
  }
}

nlohmann::json member_detail_json(const models::Member& member, nlohmann::json extra_profile,
                                  nlohmann::json mate_preferences) {
  // The member keys the detail object carries, taken from the record's own JSON form. The creation
  // time is the page's 建档时间: a client opened without the hall's row has no other source of it.
  static constexpr std::array<std::string_view, 28> kDetailKeys = {
      "id", "clientUid", "name", "gender", "birthDate", "height", "weight", "highestEducation", "annualIncome",
      "maritalStatus", "hasHouse", "hasCar", "isStateEmployee", "nativePlace", "currentResidence",
      "registrationTime", "membershipExpireTime", "certRealName", "certEducation", "certMarriage", "certHouse",
      "certCar", "certAssets", "certPhone", "certFace", "status", "avatarUrl", "createdAt",
  };
  const models::OrderedJson record = models::member_to_json(member);
  nlohmann::json detail = nlohmann::json::object();
  for (std::string_view key : kDetailKeys) {
    const std::string k(key);
    detail[k] = nlohmann::json(record.at(k));
  }
  merge_missing_keys(detail, std::move(extra_profile));
  merge_missing_keys(detail, std::move(mate_preferences));
  detail["matchmakerId"] = member.matchmaker_id ? nlohmann::json(*member.matchmaker_id) : nlohmann::json(nullptr);
  detail["_source"] = "detail";
  return detail;
}

namespace {

constexpr std::string_view kCoreTarget = "corvalen::commands::crm::crm_core";
constexpr std::string_view kNoRow = "no rows returned by a query that expected to return at least one row";

nlohmann::json parse_optional_json(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json();
  // Stored texts: one stored before nesting was bounded is read with its deepest parts as null.
  auto v = json_text::parse_stored_or_discarded(*text);
  return v.is_discarded() ? nlohmann::json() : v;
}

nlohmann::json object_or_empty(nlohmann::json v) { return v.is_null() ? nlohmann::json::object() : v; }

nlohmann::ordered_json member_id_payload(std::int64_t id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["member_id"] = id;
  return payload;
}

// The follow-ups of detail reads, coalesced: a read names its member for the two audit records
// and, when the row it read is due for the expiry rule, for that rule too. One pass writes what
// the reads of a burst named, per pool (the pool each read used, so the work finishes on the
// database it read even if another opened meanwhile).
struct ViewedMember {
  std::int64_t member_id = 0;
  std::int64_t matchmaker_id = 0;
  bool expiry_due = false;
};
struct ViewFollowUps {
  struct OnPool {
    db::PoolHandle pool;
    std::vector<ViewedMember> views;
  };
  std::vector<OnPool> pools;
};

// The expiry rule for each member whose read found it due, then the audit records of every read in
// read order ("member.view_detail", then "member.view_unmasked": the detail view is never masked),
// in one transaction: the burst of reads costs one write.
void write_view_follow_ups(ViewFollowUps follow_ups) {
  for (auto& [pool, views] : follow_ups.pools) {
    for (const auto& v : views) {
      if (!v.expiry_due) continue;
      if (auto r = check_member_expiry(pool, v.member_id); !r) {
        log::warn(kCoreTarget, "[crm_core] 到期检查失败 member_id={}: {}", v.member_id, r.error().to_string());
      }
    }
    auto conn = pool->acquire_for_write();
    if (!conn) {
      log::warn(kCoreTarget, "[audit_log] member.view_detail 写入失败: {}", conn.error());
      continue;
    }
    // Without a transaction each row is written on its own; the records are kept either way.
    auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
    for (const auto& v : views) {
      const auto target = std::to_string(v.member_id);
      record_audit_event_or_log(**conn, "member.view_detail", v.matchmaker_id, target, member_id_payload(v.member_id));
      record_audit_event_or_log(**conn, "member.view_unmasked", v.matchmaker_id, target, member_id_payload(v.member_id));
    }
    if (tx) {
      if (auto r = tx->commit(); !r) log::warn(kCoreTarget, "[audit_log] member.view_detail 写入失败: {}", r.error());
    }
  }
}

// What the kicks name lives only here: a logout finishes it before the database is sealed.
runtime::KickedDrain<ViewFollowUps>& view_follow_up_drain() {
  static auto* drain = new runtime::KickedDrain<ViewFollowUps>(
      "member_view_follow_ups", runtime::KickedDrain<ViewFollowUps>::RunsOn::WorkerPool, write_view_follow_ups,
      [](ViewFollowUps& pending, ViewFollowUps&& kicked) {
        for (auto& p : kicked.pools) {
          if (pending.pools.empty() || pending.pools.back().pool != p.pool) {
            pending.pools.push_back(std::move(p));
            continue;
          }
          auto& views = pending.pools.back().views;
          views.insert(views.end(), p.views.begin(), p.views.end());
        }
      },
      runtime::KickedDrain<ViewFollowUps>::OnStop::FinishPending);
  return *drain;
}

void follow_up_view(const db::PoolHandle& pool, ViewedMember viewed) {
  ViewFollowUps kicked;
  kicked.pools.push_back({pool, {viewed}});
  view_follow_up_drain().kick(std::move(kicked));
}

// The members not deleted: of one owner when given, active since `cutoff` when given.
AppResult<std::int64_t> count_members(const db::PoolHandle& pool, std::optional<std::int64_t> owner,
                                      std::optional<std::string> cutoff = std::nullopt) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(fmt::format("SELECT COUNT(*) FROM members WHERE status != ?{}{}",
                                         owner ? " AND matchmaker_id = ?" : "", cutoff ? " AND last_active_at >= ?" : ""));
  if (!st) return fail(AppError::database(st.error()));
  int i = 0;
  st->bind(++i, models::kMemberStatusDeleted);
  if (owner) st->bind(++i, *owner);
  if (cutoff) st->bind(++i, *cutoff);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  return *row ? st->get_int(0) : 0;
}

}  // namespace

AppResult<std::optional<std::int64_t>> staff_scope_account() {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (!is_staff_role(*role)) return std::optional<std::int64_t>();
  auto me = current_matcher_db_id();
  if (!me) return fail(me.error());
  return std::optional<std::int64_t>(*me);
}

std::pair<bool, std::int64_t> resolve_staff_scope() {
  auto role = current_verified_role();
  auto me = current_matcher_db_id();
  const std::int64_t own = me ? *me : 0;
  if (!role || is_staff_role(*role)) return {true, own};
  return {false, own};
}

AppResult<nlohmann::json> get_member_by_id(const SharedPool& shared, std::int64_t id, std::int64_t matchmaker_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  std::optional<models::Member> member;
  {
    SlowOpTimer timer("get_member_by_id", kCoreTarget);
    auto conn = (*pool)->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    auto read = models::read_member_by_id(**conn, id);
    if (!read) return fail(AppError::database(read.error()));
    member = std::move(*read);
    timer.finish();
  }
  if (!member) return nlohmann::json();

  auto scope = staff_scope_account();
  if (!scope) return fail(scope.error());
  if (*scope && member->matchmaker_id != **scope) return fail(AppError::forbidden("无权查看其他红娘的客户"));

  nlohmann::json profile = object_or_empty(parse_optional_json(member->extra_profile));
  decrypt_sensitive_fields(profile, member->matchmaker_id.value_or(matchmaker_id));
  nlohmann::json prefs = object_or_empty(parse_optional_json(member->mate_preferences));
  const nlohmann::json stored = object_or_empty(parse_optional_json(member->extra_profile));
  nlohmann::json view = member_detail_json(*member, std::move(profile), std::move(prefs));
  view["sensitiveSnapshot"] = sensitive_snapshot(stored, member->sensitive_revision);
  view["isMasked"] = false;

  follow_up_view(*pool, ViewedMember{id, matchmaker_id, membership_expiry_due(member->status, member->membership_expire_time)});
  return view;
}

AppResult<std::int64_t> get_member_count(const SharedPool& shared) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto scope = staff_scope_account();
  if (!scope) return fail(scope.error());
  return count_members(*pool, *scope);
}

AppResult<models::ActiveClientStats> get_active_client_stats(const SharedPool& shared,
                                                             std::optional<std::int64_t> matchmaker_id,
                                                             std::optional<std::int64_t> days) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const std::int64_t span_days = days.value_or(30);
  // The span and the cutoff must stay inside the clock's range; a larger figure is refused.
  std::int64_t span_ns = 0;
  std::int64_t cutoff_ns = 0;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  timefmt::Clock::now().time_since_epoch()).count();
  if (__builtin_mul_overflow(span_days, std::int64_t{86'400'000'000'000}, &span_ns) ||
      __builtin_sub_overflow(now_ns, span_ns, &cutoff_ns)) {
    return fail(AppError::unknown(fmt::format("统计天数超出范围: {}", span_days)));
  }
  const std::string cutoff = timefmt::rfc3339_utc(
      timefmt::Clock::time_point(std::chrono::duration_cast<timefmt::Clock::duration>(std::chrono::nanoseconds(cutoff_ns))));
  models::ActiveClientStats stats;
  auto total = count_members(*pool, matchmaker_id);
  if (!total) return fail(total.error());
  auto active = count_members(*pool, matchmaker_id, cutoff);
  if (!active) return fail(active.error());
  stats.total_count = *total;
  stats.active_count = *active;
  return stats;
}

AppResult<void> update_member_last_active(const SharedPool& shared, std::int64_t member_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return fail(AppError::unknown(fmt::format("查询 last_active_at 失败: {}", conn.error())));
  auto st = (*conn)->prepare("SELECT last_active_at FROM members WHERE id = ?");
  if (!st) return fail(AppError::unknown(fmt::format("查询 last_active_at 失败: {}", st.error())));
  st->bind(1, member_id);
  auto row = st->step();
  if (!row) return fail(AppError::unknown(fmt::format("查询 last_active_at 失败: {}", row.error())));
  if (*row && !st->is_null(0)) {
    if (st->column_type(0) != SQLITE_TEXT) {
      return fail(AppError::unknown("查询 last_active_at 失败: error occurred while decoding column 0: mismatched types"));
    }
    std::string stamp = st->get_text(0);
    // RFC 3339 allows a lower-case t or a blank between the date and the time.
    if (stamp.size() > 10 && (stamp[10] == 't' || stamp[10] == ' ')) stamp[10] = 'T';
    if (auto at = timefmt::parse_rfc3339(stamp)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(timefmt::Clock::now() - *at).count();
      if (age <= 3599) return {};
    }
  }
  st->reset();
  auto r = (*conn)->execute("UPDATE members SET last_active_at = ? WHERE id = ?", timefmt::rfc3339_utc(), member_id);
  if (!r) return fail(AppError::unknown(r.error()));
  return {};
}

AppResult<void> update_member_status(const SharedPool& shared, std::int64_t id, const std::string& status) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  std::string old_status;
  std::string operator_name = "红娘";
  const std::optional<std::string> note = std::string("手动变更");
  AppResult<void> logged;
  StagedMemberEvent outgoing;
  bool timeline_written = false;
  {
    auto conn = (*pool)->acquire_for_write();
    if (!conn) return fail(AppError::database(conn.error()));
    if (auto scope = require_member_write_scope(**conn, id); !scope) return scope;
    // Read before the write lock: the route follows the stored owner, which this change keeps.
    auto owner = (*conn)->query_int("SELECT matchmaker_id FROM members WHERE id = ?", id);
    if (!owner) return fail(AppError::database(owner.error()));
    const MemberSyncRoute route = owner->has_value() ? member_write_route(**conn, id, **owner) : MemberSyncRoute::skip();

    // The status, its field version and the member's event (a delete for 已删除) in one
    // transaction: the change is sent once it has answered, whatever happens next.
    auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) return fail(AppError::database(tx.error()));
    auto before = read_member_for_write(**conn, id);
    if (!before) return fail(before.error());
    if (!*before) return fail(AppError::database(std::string(kNoRow)));
    old_status = (*before)->status;
    if (old_status == status) return {};
    auto r = (*conn)->execute("UPDATE members SET status = ?, updated_at = datetime('now','localtime') WHERE id = ?",
                              status, id);
    if (!r) return fail(AppError::database(r.error()));
    auto after = read_member_for_write(**conn, id);
    if (!after) return fail(after.error());
    if (!*after) return fail(AppError::database(std::string(kNoRow)));
    auto edits = record_changed_member_fields(**conn, **before, **after, route.sender);
    if (!edits) return fail(edits.error());
    // The user by name, or by role while this device knows the account only by its placeholder.
    if (auto me = current_matcher_db_id()) {
      if (auto st = (*conn)->prepare("SELECT name, role FROM matchmakers WHERE id = ?")) {
        st->bind(1, *me);
        if (auto row = st->step(); row && *row && !st->is_null(0)) {
          operator_name = models::matchmaker_display_name(st->get_text(0), st->get_opt_text(1).value_or(""), *me);
        }
      }
    }
    // The change's row of the status history, named so that it travels with the event that carries
    // the change: every holder of the client comes to hold it. A row that cannot be written leaves
    // the change standing.
    logged = insert_status_change_log(**conn, id, old_status, status, operator_name, note, crypto::uuid_v4());
    auto staged = stage_member_event(**conn, route, std::move(**after), *edits);
    if (!staged) return fail(staged.error());
    // The timeline entry and the audit record in the same transaction: the command takes one
    // writer's turn. The entry has a savepoint of its own and the audit record is one statement, so
    // either failing is undone alone and logged, and the change stands.
    if (logged) {
      const StatusChange change{old_status, status, operator_name, note};
      if (auto entry = add_activity_log_within(**conn, status_change_entry(id, change)); !entry) {
        log::warn("corvalen::commands::crm_records", "[crm_records] 写入活动日志失败 (status_change): {}",
                  entry.error().to_string());
      } else {
        timeline_written = true;
      }
    } else {
      log::warn(kCoreTarget, "[crm_core] 状态变更日志写入失败 member_id={}: {}", id, logged.error().to_string());
    }
    nlohmann::ordered_json payload = member_id_payload(id);
    payload["status"] = status;
    record_audit_event_or_log(**conn, "member.status_change", std::nullopt, std::to_string(id), payload);
    if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
    outgoing = std::move(*staged);
  }
  finish_member_event(*pool, std::move(outgoing), false);
  if (timeline_written) sync::notify_activity_log_drain(*pool);
  return {};
}

void register_crm_core_commands(Catalogue& catalogue) {
  catalogue.add("get_member_by_id", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("id");
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    return reply_with(get_member_by_id(call.shared_pool(), id, matchmaker_id));
  });
  catalogue.add("get_member_count", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    return reply_with(get_member_count(call.shared_pool()));
  });
  catalogue.add("get_active_client_stats", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto matchmaker_id = call.args.optional<std::int64_t>("matchmakerId");
    auto days = call.args.optional<std::int64_t>("days");
    auto stats = get_active_client_stats(call.shared_pool(), matchmaker_id, days);
    if (!stats) return reject(stats.error());
    return models::active_client_stats_to_json(*stats);
  });
  catalogue.add("update_member_last_active", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_id = call.args.required<std::int64_t>("memberId");
    return reply_with(update_member_last_active(call.shared_pool(), member_id));
  });
  catalogue.add("update_member_status", CommandKind::Write, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("id");
    auto status = call.args.required<std::string>("status");
    // The member's own bound of the field (member_bounds), as its edit form would check it.
    if (text_bounds::over(status, kMemberShortTextChars)) return reject(text_bounds::too_long("状态", kMemberShortTextChars));
    return reply_with(update_member_status(call.shared_pool(), id, status));
  });
}

}  // namespace corvalen
