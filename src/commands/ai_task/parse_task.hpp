// The background profile extraction: `spawn_background_ai_parse` checks like every spawner and
// answers with a task id; `run_background_ai_parse` asks the model once (text, or text with image
// URLs and local images), repairs the reply leniently and reports through the task events, with
// the ticker from 10 towards 95. It takes no throttle permit and writes nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"

namespace corvalen {

class AppHandle;
class Catalogue;

struct AiParseRequest {
  std::string jwt_token;
  std::string text;
  std::optional<std::string> current_profile;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<bool> compress_images;
  std::optional<std::int64_t> member_id;
  std::optional<std::vector<std::string>> image_urls;
};

// The reply parsed ("AI 返回无效 JSON: {}") and repaired leniently ("校验失败: {}").
std::expected<nlohmann::json, std::string> check_background_profile(const std::string& reply);

// The task body: emits its progress and "task-done", or fails with the message for "task-error".
std::expected<void, std::string> run_background_ai_parse(AppHandle& app, const db::PoolHandle& pool,
                                                         const std::string& task_id, const AiParseRequest& request);

void register_ai_parse_task_commands(Catalogue& catalogue);

}  // namespace corvalen
