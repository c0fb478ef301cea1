// The book of one matchmaker in three counts (get_matchmaker_kpi_stats: clients, clients with an
// interaction of the matchmaker in the last 7 days, sub-matchmakers). Reads only; thread-safe.
#pragma once

#include <cstdint>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

struct MatchmakerKpiStats {
  std::int64_t total_members = 0;
  std::int64_t active_members_7d = 0;
  std::int64_t sub_matchmakers = 0;
};

// The three counts of `matchmaker_id`, run side by side; DATABASE_ERROR of the first failing one
// (in the order above), or the error of get_pool.
AppResult<MatchmakerKpiStats> get_matchmaker_kpi_stats(const SharedPool& shared, std::int64_t matchmaker_id);

void register_dashboard_kpi_commands(Catalogue& catalogue);

}  // namespace corvalen
