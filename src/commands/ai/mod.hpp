// The interactive AI commands: `analyze_avatar` (does a photo show a real person, and how does the
// person look) and `map_excel_headers` (which member field each spreadsheet column holds), with
// the prompt pieces of the header mapping that the background mapping shares. Each command checks
// the token, takes the account pool and one AI throttle permit, asks the model through the cloud
// proxy, validates the reply strictly and records an "ai.invoked" audit event. Failures are plain
// message texts. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "db_pool/db_pool.hpp"

namespace corvalen {

class Catalogue;
class SharedPool;

// The 23 member fields the header mapping offers, in the order of the prompt.
std::span<const std::string_view> excel_system_fields();
// "Excel列名映射专家。返回JSON字典{"Excel列名":"系统字段名"}。\n系统字段：" and the fields joined with
// `separator` ("," for the command, ", " for the background task).
std::string excel_mapping_system_prompt(std::string_view separator);
// One text per row: "第{n}行: {cells joined with "|"}", n counting from `start` + 1.
std::vector<std::string> format_sample_rows(const std::vector<std::vector<std::string>>& rows, std::size_t start);
// "列名：{titles joined with "、"}\n样本：\n{rows joined with "\n"}".
std::string excel_mapping_user_message(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& sample_rows);

// The model's reply text exactly as received, after it passed the avatar schema.
std::expected<std::string, std::string> analyze_avatar(AiThrottle& throttle, const SharedPool& shared,
                                                       const std::string& jwt_token, const std::string& base64_image,
                                                       const std::optional<std::string>& mime_type);

// The model's reply text exactly as received (column title to field name), after it passed the
// mapping schema.
std::expected<std::string, std::string> map_excel_headers(AiThrottle& throttle, const SharedPool& shared,
                                                          const std::string& jwt_token,
                                                          const std::vector<std::string>& headers,
                                                          const std::vector<std::vector<std::string>>& sample_rows);

void register_ai_commands(Catalogue& catalogue);

}  // namespace corvalen
