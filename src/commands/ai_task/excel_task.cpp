/*
 * Runs the spreadsheet header mapping as a background task. The command handler checks the
 * arguments and starts the task, whose body sends the headers and sample rows to the model, checks
 * the reply and emits the closing event. Errors travel back as return values, and the task's
 * lambda turns them into one logged and emitted error, so the body itself sends only progress and
 * success events.
 */
#include "commands/ai_task/excel_task.hpp"

#include <fmt/format.h>

#include "commands/ai/helpers.hpp"
#include "commands/ai/mod.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/ai_task/task_events.hpp"
#include "commands/catalogue.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr const char* kLogTarget = "corvalen::commands::ai_task";

}  // namespace

const std::set<std::string, std::less<>>& ai_profile_field_whitelist() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even when several threads arrive together.
  static const std::set<std::string, std::less<>> fields(excel_system_fields().begin(), excel_system_fields().end());
  return fields;
}

std::expected<nlohmann::json, std::string> check_background_excel_mapping(const std::string& reply) {
  auto json = ai_task::parse_reply_json(reply);
  if (!json) return std::unexpected(json.error());
  nlohmann::json parsed = std::move(*json);
  // A value of another type fails the whole reply: {"年龄": 3} is refused, while {"年龄": "foo"}
  // passes here and is only warned about below.
  if (auto valid = validate_llm_output_strict(excel_mapping_schema(), parsed); !valid)
    return std::unexpected(fmt::format("校验失败: {}", valid.error()));
  for (auto it = parsed.begin(); it != parsed.end(); ++it)  // std::map order: ascending titles
    if (it->is_string() && !ai_profile_field_whitelist().contains(it->get<std::string>()))
      log::warn(kLogTarget, "[Excel映射] 未知字段映射: {} -> {} (保留原值)", it.key(), it->get<std::string>());
  return parsed;
}

std::expected<void, std::string> run_background_ai_excel(AppHandle& app, const db::PoolHandle& pool,
                                                         const std::string& task_id, const std::string& jwt_token,
                                                         const std::vector<std::string>& headers,
                                                         const std::vector<std::vector<std::string>>& sample_rows) {
  // Started before the settings read and the request, so progress is shown while the model is
  // working; 100 is sent only after the reply has passed its check.
  auto ticker = ai_task::emit_task_progress(app, task_id, 10, 90);
  auto base = get_proxy_base_url(pool);
  if (!base) return std::unexpected(base.error());
  // nlohmann::json writes every object's members in ascending order of their names.
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", excel_mapping_system_prompt(", ")}},
                                          {{"role", "user"}, {"content", excel_mapping_user_message(headers, sample_rows)}}})},
      {"response_format", {{"type", "json_object"}}}};
  auto reply = post_chat_completion(http::shared_http_client(), chat_completions_url(*base), jwt_token,
                                    request_body_text(body), "后台AI Excel映射");
  if (!reply) return std::unexpected(reply.error());
  auto checked = check_background_excel_mapping(*reply);
  // Stopped before the check result is looked at, so that a refused reply and an accepted one both
  // reach their closing event with the ticker already stopped.
  ticker.stop();
  if (!checked) return std::unexpected(checked.error());
  ai_task::emit_progress(app, task_id, 100, 100);
  // The event carries the model's text as received; the parsed value served only to decide whether
  // the reply is acceptable.
  ai_task::emit_done(app, {{"taskId", task_id}, {"mappingResult", *reply}});
  log::info(kLogTarget, "[后台AI Excel映射] 任务 {} 完成", task_id);
  return {};
}

void register_ai_excel_task_commands(Catalogue& catalogue) {
  catalogue.add("spawn_background_ai_excel", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto headers = call.args.required_list<std::string>("headers", list_bounds::kSheetColumns);
    auto rows = call.args.required_table<std::string>("sampleRows", list_bounds::kSheetSampleRows, list_bounds::kSheetColumns);
    // Oversized cells or headers are refused before any task exists, so the caller gets a direct
    // rejection and no task id.
    if (auto refusal = text_bounds::sheet_too_long(headers, rows)) return reject(*refusal);
    AppHandle& app = call.app;
    // The token, headers and rows are owned by the lambda because the task runs on after this
    // handler returns. `app` is held by reference and must outlive the task.
    return reply_with(ai_task::spawn_background_task(
        call.shared_pool(), token,
        [&app, token, headers = std::move(headers), rows = std::move(rows)](db::PoolHandle pool, const std::string& id) {
          auto outcome = run_background_ai_excel(app, pool, id, token, headers, rows);
          if (outcome) return;
          std::string error = AppError::unknown(outcome.error()).to_string();
          log::error(kLogTarget, "后台 AI Excel 映射任务失败 [{}]: {}", id, error);
          ai_task::emit_error(app, id, error);
        }));
  });
}

}  // namespace corvalen
