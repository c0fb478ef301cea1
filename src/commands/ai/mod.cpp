/*
 * Two model-backed helpers: one has the model judge a portrait picture, the other has it match
 * spreadsheet headings to the system's field names. A registered command reads and bounds its
 * arguments, then its function prepares the call setup, builds the prompt and hands the request
 * body to one shared step. That step posts the body, checks the reply against a schema and audits
 * the outcome, so a successful caller gets the model's own JSON text. The prompt builders for the
 * spreadsheet task are also usable on their own.
 */
#include "commands/ai/mod.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

// The target names offered to the model, in prompt order. The size is written out: an extra name
// without raising 23 fails to compile, while a removed one leaves an empty entry that still gets
// its separator in the prompt.
constexpr std::array<std::string_view, 23> kExcelSystemFields = {
    "name",         "gender",        "birthDate",  "height",        "weight",          "currentResidence",
    "nativePlace",  "highestEducation", "occupation", "annualIncome", "maritalStatus", "hasChildren",
    "hasHouse",     "hasCar",        "isStateEmployee", "phone",   "wechat",          "selfIntro",
    "mateAgeMin",   "mateAgeMax",    "mateHeightMin", "mateEducation", "coreRequirements",
};

// The keys requested here have to stay in step with avatar_schema(), which the reply is checked
// against.
constexpr std::string_view kAvatarPrompt =
    R"(专业婚介红娘审核头像。返回JSON：{"isRealPerson":true/false,"appearanceDescription":"30-50字描述或null"})";

// The model call and the strict check of its reply, audited whatever the outcome.
std::expected<std::string, std::string> call_and_validate(const AiCallSetup& setup, const std::string& jwt_token,
                                                          const std::string& body, std::string_view tag,
                                                          const JsonSchema& schema, std::string_view feature,
                                                          std::uint64_t candidate_count) {
  // A steady clock keeps the duration right when the system time is changed. The span covers the
  // request, the parse and the schema check, but not prepare_ai_call.
  auto started = std::chrono::steady_clock::now();
  // The inner lambda gives the early returns one common exit, so a failed post, unreadable JSON
  // and a schema mismatch all still reach the audit below.
  auto outcome = [&]() -> std::expected<std::string, std::string> {
    auto reply = post_chat_completion(http::shared_http_client(), setup.url, jwt_token, body, tag);
    if (!reply) return reply;
    auto read = json_text::parse(*reply);
    // The parser quotes the bytes it last read, which may end inside a character.
    if (!read) return std::unexpected(text::lossy_utf8(fmt::format("JSON无效: {}", read.error().message)));
    nlohmann::json parsed = std::move(*read);
    if (auto valid = validate_llm_output_strict(schema, parsed); !valid)
      return std::unexpected(fmt::format("校验失败: {}", valid.error()));
    // The parsed value served only for checking; the caller gets the reply text as received, not a
    // re-serialised copy.
    return reply;
  }();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A reply that arrived but failed the parse or the schema is recorded as unsuccessful, just like
  // a failed request.
  audit_ai_invocation(setup.pool, std::string(feature), static_cast<std::uint64_t>(elapsed.count()),
                      outcome.has_value(), candidate_count);
  return outcome;
}

// Puts the separator between items only: no items give an empty text, and a single item comes back
// unchanged.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> excel_system_fields() { return kExcelSystemFields; }

std::string excel_mapping_system_prompt(std::string_view separator) {
  std::string fields;
  for (std::size_t i = 0; i < kExcelSystemFields.size(); ++i) {
    if (i) fields += separator;
    fields += kExcelSystemFields[i];
  }
  // The doubled braces are fmt escapes and reach the model as single ones; only the last {} is
  // filled in.
  return fmt::format("Excel列名映射专家。返回JSON字典{{\"Excel列名\":\"系统字段名\"}}。\n系统字段：{}", fields);
}

// `start` is the zero-based position of the first row, while labels count from one: with start 20,
// the third row (i = 2) is labelled 第23行.
std::vector<std::string> format_sample_rows(const std::vector<std::vector<std::string>>& rows, std::size_t start) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(fmt::format("第{}行: {}", start + i + 1, join(rows[i], "|")));
  return out;
}

// Numbering starts at 0 here, so a first sample row of "a" and "b" reads "第1行: a|b".
std::string excel_mapping_user_message(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& sample_rows) {
  return fmt::format("列名：{}\n样本：\n{}", join(headers, "、"), join(format_sample_rows(sample_rows, 0), "\n"));
}

std::expected<std::string, std::string> analyze_avatar(AiThrottle& throttle, const SharedPool& shared,
                                                       const std::string& jwt_token, const std::string& base64_image,
                                                       const std::optional<std::string>& mime_type) {
  auto setup = prepare_ai_call(throttle, shared, jwt_token);
  if (!setup) return std::unexpected(setup.error());
  // A complete data URL passes through and `mime_type` is then ignored. Otherwise the prefix is
  // added: "AAAA" without a type becomes "data:image/jpeg;base64,AAAA".
  std::string url = base64_image.starts_with("data:")
                        ? base64_image
                        : fmt::format("data:{};base64,{}", mime_type.value_or("image/jpeg"), base64_image);
  // The user message is an array of parts, the picture followed by a short text, because plain
  // string content could not carry the image.
  nlohmann::json body = {
      {"messages",
       nlohmann::json::array(
           {{{"role", "system"}, {"content", kAvatarPrompt}},
            {{"role", "user"},
             {"content", nlohmann::json::array({{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}},
                                                {{"type", "text"}, {"text", "分析头像"}}})}}})},
      {"response_format", {{"type", "json_object"}}},
      {"purpose", "AI调用"}};
  return call_and_validate(*setup, jwt_token, request_body_text(body), "头像分析", avatar_schema(), "analyze_avatar", 1);
}

std::expected<std::string, std::string> map_excel_headers(AiThrottle& throttle, const SharedPool& shared,
                                                          const std::string& jwt_token,
                                                          const std::vector<std::string>& headers,
                                                          const std::vector<std::vector<std::string>>& sample_rows) {
  auto setup = prepare_ai_call(throttle, shared, jwt_token);
  if (!setup) return std::unexpected(setup.error());
  ChatRequest request{{{"system", excel_mapping_system_prompt(",")},
                       {"user", excel_mapping_user_message(headers, sample_rows)}}};
  // The audited count is the number of headings; the sample rows are not counted.
  return call_and_validate(*setup, jwt_token, request_body_text(request), "Excel表头映射", excel_mapping_schema(),
                           "map_excel_headers", headers.size());
}

void register_ai_commands(Catalogue& catalogue) {
  catalogue.add("analyze_avatar", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto image = call.args.required<std::string>("base64Image");
    auto mime = call.args.optional<std::string>("mimeType");
    // The type goes into the picture's address that the model is sent.
    if (auto refusal = text_bounds::first_too_long({{"图片类型", mime, text_bounds::kShortChars}}))
      return reject(refusal->message());
    return reply_with(analyze_avatar(call.throttle(), call.shared_pool(), token, image, mime));
  });
  catalogue.add("map_excel_headers", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto headers = call.args.required_list<std::string>("headers", list_bounds::kSheetColumns);
    auto rows = call.args.required_table<std::string>("sampleRows", list_bounds::kSheetSampleRows, list_bounds::kSheetColumns);
    // Checked before map_excel_headers runs, so an overlong sheet is refused without preparing a
    // call or reaching the model.
    if (auto refusal = text_bounds::sheet_too_long(headers, rows)) return reject(refusal->message());
    return reply_with(map_excel_headers(call.throttle(), call.shared_pool(), token, headers, rows));
  });
}

}  // namespace corvalen
