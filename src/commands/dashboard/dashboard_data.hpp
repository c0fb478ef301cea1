// The client hall's side-bar data in one call: every folder with its member count, the counters of
// the smart collections, and a page of the newest clients with their folders and files. Reads the
// clients the account's client list shows (all of them, a staff account's own) and writes nothing.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/crm/crm_files.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct DashboardAsset {
  std::int64_t id = 0;
  std::int64_t member_id = 0;
  std::string file_type;
  std::string file_path;
  std::int64_t file_size = 0;
  std::string created_at;
};

struct DashboardCustomer {
  std::int64_t id = 0;
  std::string name;
  std::string gender;
  std::optional<std::int64_t> age;  // in full years today (age_in_full_years)
  std::optional<std::string> core_requirements;
  std::vector<std::string> folder_ids;
  std::vector<std::string> folder_names;  // parallel to folder_ids
  std::vector<DashboardAsset> assets;
};

struct SmartCounts {
  std::int64_t all = 0;
  std::int64_t needs_followup = 0;  // last opened more than 7 days ago (never opened: not counted)
  std::int64_t this_week = 0;       // created within the last 7 days
  std::int64_t matching = 0;        // party of a work order neither 成功脱单 nor 已终止
};

struct DashboardData {
  std::int64_t total = 0;  // equals smart_counts.all
  std::vector<DashboardCustomer> customers;
  std::vector<Folder> folders;
  SmartCounts smart_counts;
};

// Page `page` (below 2: the first) of `page_size` clients (absent: 100; at most 500), newest first,
// with the folder list and the smart counts. The four reads after the page run concurrently, each on
// a connection of its own; any failing query fails the whole call with DATABASE_ERROR. With
// `owner` (a staff account, whose client list is its own clients only) the page and every count
// take that matchmaker's clients alone, so that the counts equal the totals the list shows.
AppResult<DashboardData> get_dashboard_data(const db::PoolHandle& pool, std::optional<std::int64_t> page,
                                            std::optional<std::int64_t> page_size,
                                            std::optional<std::int64_t> owner = std::nullopt);

void register_dashboard_data_commands(Catalogue& catalogue);

}  // namespace corvalen
