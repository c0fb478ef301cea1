/*
 * Brings a staff account's data onto this device. The caller is checked first, then the number of
 * member rows picks the way: with at least one, an ordinary pull round runs; with none, the whole
 * relay history is fetched and applied. cold_boot_report turns the outcome of either into a
 * summary or an error. After a full pull the sync is marked completed only once that report has
 * succeeded, so an attempt with failed events does not reach the mark.
 */
#include "sync/commands/sync_pull.hpp"

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "sync/appliers/member_notify.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/event_subscriber/relay_history.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::sync_pull";
constexpr std::string_view kStaffRole = "staff";
constexpr std::string_view kLogTag = "ColdBootSync";
constexpr std::string_view kStaffOnly = "Cold boot sync is only for staff users";

// The role the page claims must be staff, and so must the role the cloud confirmed at this login;
// the history pulled and applied is that of the logged-in account only.
std::expected<void, std::string> check_cold_boot_caller(std::int64_t matchmaker_id, std::string_view role) {
  if (role != kStaffRole) return std::unexpected(std::string(kStaffOnly));
  auto verified = current_verified_role();
  if (!verified) return std::unexpected(verified.error().to_string());
  if (!is_staff_role(*verified)) return std::unexpected(std::string(kStaffOnly));
  auto me = current_matcher_db_id();
  if (!me) return std::unexpected(me.error().to_string());
  if (*me != matchmaker_id) {
    return std::unexpected(
        fmt::format("只能为当前登录的账号执行冷启动同步（matchmakerId={}，当前账号={}）", matchmaker_id, *me));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json ColdBootSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fetchedEvents"] = fetched_events;
  out["appliedCustomerSnapshots"] = applied_customer_snapshots;
  out["notAppliedCustomerSnapshots"] = not_applied_customer_snapshots;
  // True after a full pull and null after an ordinary round; false is not produced here.
  out["completedBootstrap"] = completed_bootstrap ? nlohmann::ordered_json(*completed_bootstrap) : nullptr;
  return out;
}

// A single failed event turns the whole outcome into an error: 40 applied, 3 skipped and 1 failed
// gives a message with those numbers. Rejected events do not.
std::expected<ColdBootSummary, std::string> cold_boot_report(const sync::PulledEventsSummary& stats, bool full_pull) {
  if (stats.failed != 0) {
    return std::unexpected(fmt::format(
        "冷启动同步未完成：{} 条数据同步失败（成功 {} 条，跳过 {} 条）。请检查网络后重新登录。", stats.failed,
        stats.applied, stats.skipped));
  }
  log::info(kTarget, "[ColdBootSync] Cold boot sync complete: {} applied, {} skipped", stats.applied, stats.skipped);
  ColdBootSummary out;
  // No failures are left at this point, so the other three outcomes make up the total: 40 applied,
  // 3 skipped and 2 rejected give 45.
  out.fetched_events = stats.applied + stats.skipped + stats.rejected;
  out.applied_customer_snapshots = stats.member_settled;
  out.not_applied_customer_snapshots = stats.member_unsettled;
  if (full_pull) out.completed_bootstrap = true;
  return out;
}

std::expected<ColdBootSummary, std::string> pull_all_staff_data(const SharedPool& shared, std::int64_t matchmaker_id,
                                                                std::string_view role) {
  if (auto allowed = check_cold_boot_caller(matchmaker_id, role); !allowed) return std::unexpected(allowed.error());
  log::info(kTarget, "[ColdBootSync] Starting cold boot sync for staff matchmaker {}", matchmaker_id);
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());

  std::int64_t members = 0;
  {
    // The block returns the connection before the round or the history is processed, since both
    // work from the pool themselves.
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected("Failed to check member count: " + conn.error());
    auto count = (*conn)->query_int("SELECT COUNT(*) FROM members");
    if (!count) return std::unexpected("Failed to check member count: " + count.error());
    members = count->value_or(0);
  }
  if (members >= 1) {
    log::info(kTarget, "[ColdBootSync] Database already has {} members, skipping full pull", members);
    auto round = sync::poll_and_apply_events(*pool, matchmaker_id);
    if (!round) return std::unexpected(round.error());
    return cold_boot_report(*round, false);
  }

  auto history = sync::fetch_relay_history(matchmaker_id, kLogTag);
  if (!history) return std::unexpected(history.error());
  // An empty history is a success: there was nothing to fetch, so the sync is marked and the
  // bootstrap reported as complete.
  if (history->empty()) {
    log::info(kTarget, "[ColdBootSync] No historical events found for matchmaker {}", matchmaker_id);
    sync::mark_sync_completed(*pool, matchmaker_id);
    return ColdBootSummary{0, 0, 0, true};
  }
  const std::uint64_t downloaded = history->size();
  auto stats = sync::with_notification_scope(
      [&] { return sync::process_pulled_events(*pool, matchmaker_id, *history, kLogTag); });
  if (!stats) return std::unexpected(stats.error());
  auto summary = cold_boot_report(*stats, true);
  if (!summary) return summary;
  // The whole history is here: the status shows a sync, as after an ordinary round.
  sync::mark_sync_completed(*pool, matchmaker_id);
  // Replaces the total added up from the outcomes with the number of events actually downloaded.
  summary->fetched_events = downloaded;
  return summary;
}

void register_sync_pull_commands(Catalogue& catalogue) {
  catalogue.add("pull_all_staff_data", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    auto role = call.args.required<std::string>("role");
    const SharedPool& shared = call.shared_pool();
    auto summary = pull_all_staff_data(shared, matchmaker_id, role);
    if (!summary) return reject(summary.error());
    return summary->to_json();
  });
}

}  // namespace corvalen
