/*
 * Answers one command with three counts about a matchmaker, each from its own SQL statement on its
 * own pool connection. The handler reads the id and passes it to the query function, which gets
 * the pool, runs the counts at the same time and returns them as one struct or the first error.
 * The handler then writes the struct as a JSON object.
 */
#include "commands/dashboard/kpi.hpp"

#include "commands/dashboard/reads.hpp"

namespace corvalen {

AppResult<MatchmakerKpiStats> get_matchmaker_kpi_stats(const SharedPool& shared, std::int64_t matchmaker_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const db::PoolHandle& p = *pool;
  // The results are bound in the order of the lambdas, whichever ends first. DISTINCT makes a
  // client with four interactions this week count once.
  auto [total, active, subordinates] = dashboard::side_by_side(
      [&] { return dashboard::count_query(p, "SELECT COUNT(*) FROM members WHERE matchmaker_id = ?", matchmaker_id); },
      [&] {
        // UTC bound against the stored local-time texts, served by the index on
        // interaction_logs (matchmaker_id, created_at DESC).
        return dashboard::count_query(p,
                                      "SELECT COUNT(DISTINCT member_id) FROM interaction_logs"
                                      " WHERE matchmaker_id = ? AND created_at >= datetime('now', '-7 days')",
                                      matchmaker_id);
      },
      [&] {
        // Counts direct children only: if 5 is the parent of 8 and 8 the parent of 9, matchmaker 5
        // gets 1.
        return dashboard::count_query(p, "SELECT COUNT(*) FROM matchmakers WHERE parent_matchmaker_id = ?",
                                      matchmaker_id);
      });
  if (!total) return fail(total.error());
  if (!active) return fail(active.error());
  if (!subordinates) return fail(subordinates.error());
  return MatchmakerKpiStats{*total, *active, *subordinates};
}

void register_dashboard_kpi_commands(Catalogue& catalogue) {
  catalogue.add("get_matchmaker_kpi_stats", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    auto stats = get_matchmaker_kpi_stats(call.shared_pool(), matchmaker_id);
    if (!stats) return reject(stats.error());
    return ReplyJson{{"totalMembers", stats->total_members},
                     {"activeMembers7d", stats->active_members_7d},
                     {"subMatchmakers", stats->sub_matchmakers}};
  });
}

}  // namespace corvalen
