/*
 * Turns one request from the page into one model call and a repaired client profile, working in a
 * background task. The command handler checks sizes and paths, moves the request into a job and
 * hands it to the shared spawner. The job builds the message, posts it and passes the reply
 * through the lenient check. Failures travel up as plain strings to the job lambda, which alone
 * logs them and emits the error event; by then the ticker, a local of the task body, has been
 * destroyed, so no progress follows the error.
 */
#include "commands/ai_task/parse_task.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "commands/ai/helpers.hpp"
#include "commands/ai/images.hpp"
#include "commands/ai/parse.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/ai_task/task_events.hpp"
#include "commands/catalogue.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "models/enums.hpp"
#include "models/json_reader.hpp"
#include "models/record_fields.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr const char* kLogTarget = "corvalen::commands::ai_task";

const std::array<models::Field<AiParseRequest>, 7> kRequestFields = {
    models::field<&AiParseRequest::jwt_token>("jwtToken", ""),
    models::field<&AiParseRequest::text>("text", ""),
    models::field<&AiParseRequest::current_profile>("currentProfile", ""),
    models::field<&AiParseRequest::image_paths>("imagePaths", ""),
    models::field<&AiParseRequest::compress_images>("compressImages", ""),
    models::field<&AiParseRequest::member_id>("memberId", ""),
    models::field<&AiParseRequest::image_urls>("imageUrls", ""),
};
const models::RecordSpec<AiParseRequest> kRequestSpec{"AiParseRequest", kRequestFields, true};

}  // namespace

// There are two ways to fail: the text is not JSON, or the validator cannot repair it. Fields that
// were reduced to null do not fail the reply; they only cause a warning, so callers must expect
// nulls in the result.
std::expected<nlohmann::json, std::string> check_background_profile(const std::string& reply) {
  auto json = ai_task::parse_reply_json(reply);
  if (!json) return std::unexpected(json.error());
  nlohmann::json parsed = std::move(*json);
  // "女士", "F" and the like are the genders they say, not values the schema sets to null.
  models::normalize_gender_member(parsed);
  auto repaired = validate_llm_output_lenient(client_profile_schema(), parsed);
  if (!repaired) return std::unexpected(fmt::format("校验失败: {}", repaired.error()));
  if (!repaired->degraded.empty())
    log::warn(kLogTarget, "【后台任务】LLM 输出字段降级为 null: {}", quoted_name_list(repaired->degraded));
  // The explicit move matters: a member reached through the expected is not moved implicitly on
  // return, and the whole JSON tree would be copied.
  return std::move(repaired->value);
}

std::expected<void, std::string> run_background_ai_parse(AppHandle& app, const db::PoolHandle& pool,
                                                         const std::string& task_id, const AiParseRequest& request) {
  auto started = std::chrono::steady_clock::now();
  // Started before the first step that can fail. Each early return below destroys it, and its
  // destructor waits until the ticker has ended.
  auto ticker = ai_task::emit_task_progress(app, task_id, 10, 95);
  auto base = get_proxy_base_url(pool);
  if (!base) return std::unexpected(base.error());
  std::string url = chat_completions_url(*base);
  std::string system = profile_system_prompt(request.current_profile);
  // Blank entries are dropped before the message form is chosen, so a request whose imageUrls is
  // [""] and that has no paths still counts as text only.
  auto urls = non_empty_entries(request.image_urls);
  auto paths = non_empty_entries(request.image_paths);

  // A free body: nlohmann::json writes every object's members in ascending order of their names.
  nlohmann::json user_content;
  std::string label;
  // Without images the content is a plain string. With images it is an array of parts in a fixed
  // order: the text, then the remote URLs, then the local files.
  if (urls.empty() && paths.empty()) {
    user_content = request.text;
    label = "后台AI文本解析";
  } else {
    label = "后台AI多模态解析";
    user_content = nlohmann::json::array({{{"type", "text"}, {"text", request.text}}});
    for (auto& u : urls) user_content.push_back(image_url_part(u));
    for (const auto& p : paths) {
      // Local files are read here in the task, not when the command is called. The first one that
      // cannot be loaded ends the task before anything is posted. An absent compressImages means
      // false.
      auto data = load_image_data_url(p, request.compress_images.value_or(false));
      if (!data) return std::unexpected(data.error());
      user_content.push_back(image_url_part(std::move(*data)));
    }
  }
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", system}},
                                          {{"role", "user"}, {"content", std::move(user_content)}}})},
      {"response_format", {{"type", "json_object"}}}};
  auto reply = post_chat_completion(http::shared_http_client(), url, request.jwt_token,
                                    models::json_reader::dump_compact(body), label);
  if (!reply) return std::unexpected(reply.error());
  auto profile = check_background_profile(*reply);
  if (!profile) return std::unexpected(profile.error());

  // Stopping must come before the 100: stop() waits for the ticker's end, whereas a tick still
  // under way could otherwise show a lower value after completion.
  ticker.stop();
  ai_task::emit_progress(app, task_id, 100, 100);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The reply holds contact values that are kept sealed elsewhere, so only its length is logged.
  log::info(kLogTarget, "[后台AI解析] 任务 {} 完成，member_id={}，耗时 {}ms，结果长度: {}", task_id,
            request.member_id ? fmt::format("Some({})", *request.member_id) : std::string("None"), ms.count(),
            reply->size());
  // parsedData is the profile as JSON text inside the payload, not a nested object, so the
  // receiver has to parse it a second time.
  ai_task::emit_done(app, {{"taskId", task_id}, {"parsedData", models::json_reader::dump_compact(*profile)}});
  return {};
}

void register_ai_parse_task_commands(Catalogue& catalogue) {
  catalogue.add("spawn_background_ai_parse", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto request = call.args.required_with("request", [&call](const nlohmann::json& v) {
      // The list limits are checked on the raw JSON, before read_record copies the entries into
      // vectors. A value that is not an object skips this and is left to read_record.
      if (v.is_object()) {
        for (const char* list : {"imagePaths", "imageUrls"}) {
          if (auto it = v.find(list); it != v.end()) call.args.check_entries("request", *it, list_bounds::kAiImages);
        }
      }
      return models::read_record(kRequestSpec, v);
    });
    // A C file API ends a path at its first NUL, so such a path could name a different file from
    // the one given.
    if (request.image_paths) call.args.refuse_nul_paths("request", *request.image_paths);
    if (auto refusal = text_bounds::first_too_long({{"文字内容", request.text, text_bounds::kExtractionTextChars},
                                                    {"当前档案", request.current_profile, text_bounds::kProfileJsonChars}}))
      return reject(*refusal);
    AppHandle& app = call.app;
    // The token needs its own copy: the spawner takes a view of it, while the same call moves the
    // request into the lambda, and the order in which arguments are evaluated is not fixed.
    std::string token = request.jwt_token;
    return reply_with(ai_task::spawn_background_task(
        call.shared_pool(), token, [&app, request = std::move(request)](db::PoolHandle pool, const std::string& id) {
          auto outcome = run_background_ai_parse(app, pool, id, request);
          if (outcome) return;
          std::string error = AppError::unknown(outcome.error()).to_string();
          log::error(kLogTarget, "后台 AI 解析任务失败 [{}]: {}", id, error);
          ai_task::emit_error(app, id, error);
        }));
  });
}

}  // namespace corvalen
