// The performance charts of the dashboards: the AI use of the last 15 local days, the four-stage
// client funnel and the gender and education pies, for one matchmaker's clients and interaction
// records or for the whole account database. Also the chart commands get_charts_data and
// get_unified_charts_data. Reads only; the series are computed side by side, each query on its own
// pool connection. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"

namespace corvalen {

struct EnergyPoint {
  std::string date;  // "YYYY-MM-DD", a local calendar day
  std::int64_t energy = 0;
};

struct ChartItem {
  std::string name;
  std::int64_t value = 0;
  // A funnel stage's id ("clients", "with_work_orders", "in_progress", "matched"), by which the page
  // decides where a click on it leads; its words are for reading only. Empty for a pie's slice.
  std::string id;
};

struct PerformanceCharts {
  std::vector<EnergyPoint> energy_trend;  // 15 days, oldest first; empty when the days cannot be read
  std::vector<ChartItem> funnel;          // always four stages
  std::vector<ChartItem> gender_pie;
  std::vector<ChartItem> education_pie;
};

// The four series for `staff`'s clients (none: the whole database). Never fails: a failing query
// leaves its series empty or its figure 0.
PerformanceCharts build_performance_charts(const db::PoolHandle& pool, std::optional<std::int64_t> staff);

// {"energyTrend", "funnel", "genderPie", "educationPie"}, each a list of {date, energy} or {name, value};
// a funnel stage also carries its "id".
ReplyJson performance_charts_json(const PerformanceCharts& charts);

void register_dashboard_chart_commands(Catalogue& catalogue);

}  // namespace corvalen
