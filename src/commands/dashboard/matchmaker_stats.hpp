// The matchmakers' dashboard figures: the team counters with one statistics row per matchmaker
// (get_dashboard_stats), and one matchmaker's profile card, five counters and charts
// (get_single_matchmaker_dashboard_stats; an administrator may ask for anyone, another account only
// for itself). Reads only, the queries side by side on their own pool connections. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalogue.hpp"
#include "commands/dashboard/charts.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

struct MatchmakerStat {
  std::int64_t id = 0;
  std::string name;
  std::string role;
  std::string status;
  std::int64_t member_count = 0;
  std::int64_t active_order_count = 0;
  std::int64_t monthly_energy_used = 0;
  std::int64_t energy_quota = -1;
  std::optional<std::string> avatar_url;
  std::optional<std::int64_t> parent_matchmaker_id;
};

struct DashboardStats {
  std::int64_t total_members = 0;
  std::int64_t today_new_orders = 0;
  std::int64_t active_service_count = 0;
  std::vector<MatchmakerStat> matchmaker_stats;  // most clients first
};

// The three team counters and every matchmaker's row; DATABASE_ERROR with the driver's message
// (the statistics query's failure first), or the error of get_pool.
AppResult<DashboardStats> get_dashboard_stats(const SharedPool& shared);

struct MatchmakerStatsProfile {
  std::int64_t id = 0;
  std::string name;
  std::string role;
  std::optional<std::string> phone;
  std::int64_t energy_quota = -1;  // -1 when no integer quota is stored
  std::string joined_at;
  std::optional<std::string> avatar_url;
};

struct SingleMatchmakerStats {
  MatchmakerStatsProfile profile;
  std::int64_t member_count = 0;
  std::int64_t active_order_count = 0;
  std::int64_t today_matched = 0;
  std::int64_t monthly_energy_used = 0;
  std::int64_t needs_followup_count = 0;
  PerformanceCharts charts;
};

// Matchmaker `staff_id`'s card (a placeholder when it has no row), counters (0 for a failed count)
// and charts. Fails with the error of get_pool, the permission error of require_admin_or_self, or
// DATABASE_ERROR when the profile cannot be read.
AppResult<SingleMatchmakerStats> get_single_matchmaker_dashboard_stats(const SharedPool& shared,
                                                                       std::int64_t staff_id);

// The statement of the statistics rows, bound with "成功脱单" and "已终止" (for benchmarks).
std::string_view matchmaker_stats_sql();

ReplyJson dashboard_stats_json(const DashboardStats& stats);
ReplyJson single_matchmaker_stats_json(const SingleMatchmakerStats& stats);

void register_matchmaker_stats_commands(Catalogue& catalogue);

}  // namespace corvalen
