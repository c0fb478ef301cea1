// Reading the agency's matchmaker rows as the page sees them: the paged list of those who have not
// resigned, and one row by id whatever its state. Neither checks the role nor writes anything; each
// call reads through the account pool and is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct MatchmakerRecord {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> phone;
  std::string role;
  std::int64_t allocated_energy = -1;         // -1 when the column holds no integer
  std::int64_t allocated_energy_configured = 0;  // 1 or 0
  std::string created_at;
  std::string status;  // "在职" when the column is NULL
  std::optional<std::string> avatar_url;
};

struct MatchmakerPage {
  std::vector<MatchmakerRecord> data;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  bool has_more = false;
};

// The page after normalising its arguments (page: absent or below 1 gives 1; page size: absent
// gives 20, else clamped to 1..500), rows ordered by id. DATABASE_ERROR "查询红娘数量失败: {}" or
// "查询红娘列表失败: {}".
AppResult<MatchmakerPage> list_matchmakers(const db::PoolHandle& pool, std::optional<std::int64_t> page,
                                           std::optional<std::int64_t> page_size);
// The row with `id`, or DATABASE_ERROR "查询红娘失败: {}" (also when there is none).
AppResult<MatchmakerRecord> get_matchmaker_by_id(const db::PoolHandle& pool, std::int64_t id);

nlohmann::ordered_json matchmaker_record_json(const MatchmakerRecord& r);

void register_matchmaker_query_commands(Catalogue& catalogue);

}  // namespace corvalen
