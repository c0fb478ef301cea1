// The background spreadsheet header mapping: `spawn_background_ai_excel` checks like every spawner
// and answers with a task id; `run_background_ai_excel` asks the model which member field each
// column holds (the ticker from 10 towards 90), checks the reply strictly, warns about target
// names outside the profile field whitelist, and hands the reply text over in "task-done". It
// takes no throttle permit and writes nothing. Thread-safe.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"

namespace corvalen {

class AppHandle;
class Catalogue;

// The 22 member fields a spreadsheet column may be mapped to (those of the header-mapping prompt).
const std::set<std::string, std::less<>>& ai_profile_field_whitelist();

// The reply parsed ("AI 返回无效 JSON: {}") and checked strictly ("校验失败: {}"); each target
// outside the whitelist is logged and kept.
std::expected<nlohmann::json, std::string> check_background_excel_mapping(const std::string& reply);

// The task body: emits its progress and "task-done", or fails with the message for "task-error".
std::expected<void, std::string> run_background_ai_excel(AppHandle& app, const db::PoolHandle& pool,
                                                         const std::string& task_id, const std::string& jwt_token,
                                                         const std::vector<std::string>& headers,
                                                         const std::vector<std::vector<std::string>>& sample_rows);

void register_ai_excel_task_commands(Catalogue& catalogue);

}  // namespace corvalen
