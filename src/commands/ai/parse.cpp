/*
 * Builds the profile-extraction prompts and runs both foreground extraction commands. A command
 * reads its arguments, refuses a blank token or overlong text, and hands over to an `_impl`
 * function, which puts its differences into an `ExtractionPlan`. `run_extraction` then makes the
 * shared trip: account setup, optional image loading, one model request, reply check and audit.
 * Without images it sends a plain text request; with images it sends a mixed body of one text part
 * and the pictures. `handle_reply` turns the answer into a profile the schema accepts, or into a
 * failure text.
 */
#include "commands/ai/parse.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai/images.hpp"
#include "commands/ai/mod.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "models/enums.hpp"
#include "models/json_reader.hpp"
#include "runtime/join.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr const char* kLogTarget = "corvalen::commands::ai";
constexpr std::string_view kLoginFirst = "请先登录后再使用 AI 匹配功能";

// Parses, repairs and writes back the reply; `tag` names the path in the warning.
std::expected<std::string, std::string> handle_reply(const std::expected<std::string, std::string>& reply,
                                                     std::string_view tag) {
  // A failed call passes through with its own message, so callers can hand over the result of
  // `post_chat_completion` untested.
  if (!reply) return std::unexpected(reply.error());
  auto read = json_text::parse(*reply);
  // `lossy_utf8` keeps the returned message well-formed even if the parser's text quotes broken
  // bytes of the reply.
  if (!read) return std::unexpected(text::lossy_utf8(fmt::format("JSON无效: {}", read.error().message)));
  nlohmann::json parsed = std::move(*read);
  // "女士", "F" and the like are the genders they say, not values the schema sets to null.
  models::normalize_gender_member(parsed);
  // The gender must be normalized before this check. The check sets a member that breaks the
  // schema to null, so a spelling the schema does not list would be lost if the two steps were
  // swapped.
  auto repaired = validate_llm_output_lenient(client_profile_schema(), parsed);
  if (!repaired) return std::unexpected(fmt::format("校验失败: {}", repaired.error()));
  if (!repaired->degraded.empty())
    log::warn(kLogTarget, "【{}】以下字段被降级为null: {}", tag, quoted_name_list(repaired->degraded));
  try {
    // `dump` in its default mode throws on a string that is not valid UTF-8; the catch turns that
    // into an ordinary failure text.
    return repaired->value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("序列化失败: {}", e.what()));
  }
}

}  // namespace

// Sent word for word as the system message, so a remark placed inside the literal would reach the
// model. The values listed for the enum fields have to be ones the profile schema accepts:
// `handle_reply` sets a field to null when its value fails the schema, so a value offered here but
// missing there would be dropped from replies.
const std::string_view kProfileExtractionPrompt = R"PROMPT(你是一个经验丰富的线下婚介所（红娘）专业档案录入专家。
从非结构化文本中提取结构化会员档案信息，返回 JSON 对象。
未提及的字段必须填 null。只输出纯 JSON，不要添加 Markdown 标记。

【核心原则】
1. 不得编造信息：原文未提及的内容一律填 null，绝不可推测或补充
2. 枚举字段必须归一化：下面标注了合法值的字段，必须将原文表述映射到这些值，不可照抄原文
3. 原文细节写入宽泛字段：枚举归一化会丢失细节，需将原文完整信息写入对应的自由文本字段（忠于原文）

枚举字段及映射规则（必须严格使用列出的值）：
- gender: "male"(男) / "female"(女)
- highestEducation: "高中"/"大专"/"本科"/"硕士"/"博士"
  "本科在读"→本科,"非全本"→本科,"专升本"→本科,"中专"→高中,"研究生"→硕士,"博士在读"→博士,"大专"→大专
- maritalStatus: "未婚"/"离异"/"丧偶"/"无情感经历"
  "单身"→未婚,"离婚"→离异,"离异有孩"→离异(有孩填hasChildren=true)
- smoking: "不吸烟"/"偶尔"/"吸烟"
  "少吸烟"→偶尔,"戒烟中"→偶尔,"从不吸烟"→不吸烟
- drinking: "不喝酒"/"偶尔"/"喝酒"
  "少饮酒"→偶尔,"社交场合喝"→偶尔,"戒酒"→偶尔,"滴酒不沾"→不喝酒
- bloodType: "A"/"B"/"AB"/"O"（无法确定填null）
- mateHousing: "要求有房"/"无房可谈"/"不要求"
- mateCar: "要求有车"/"无车可谈"/"不要求"
- mateEducation: 同highestEducation映射规则
- sexualOrientation: "喜欢男性"/"喜欢女性"/"双性恋"
  注意：这是性取向字段，与gender（性别）完全不同。"性取向女/喜欢女/取向女"→喜欢女性，"性取向男/喜欢男/取向男"→喜欢男性。绝不可将性取向信息填入gender字段

细节保留示例（枚举归一化后，原文信息写入对应自由字段）：
- "非全本" → highestEducation:"本科" + educationHistory:"非全日制本科"
- "专升本" → highestEducation:"本科" + educationHistory:"专升本"
- "离异有孩" → maritalStatus:"离异" + hasChildren:true + childrenDetails:"原文关于孩子的描述"
- "偶尔社交场合喝" → drinking:"偶尔" + badHabits或其他字段保留"社交场合饮酒"

非枚举字段规范（忠于原文，如实填写）：
- name, phone, wechat, occupation, employer, currentResidence, nativePlace: 原文如实填写
- birthDate: "YYYY-MM-DD"格式；若原文只给年龄或生肖，推算后填写
- height(厘米), weight(公斤): 纯数字
- annualIncome: 纯数字，单位万元
- hasChildren, hasHouse, hasCar: true/false，不确定填null
- mateAgeMin, mateAgeMax: 年龄数字（如25-35），绝对不要填出生年份
- mateMaritalStatus: 数组格式，如["未婚","离异"]；若只提一个也用数组如["未婚"]
- selfIntro, hobbies, values, coreRequirements, mateOtherRequirements: 原文如实摘要
- 其余字段（ethnicity, zodiac, religion, appearance等）：原文如实填写)PROMPT";

// A format string with two places: first the extraction prompt, then the current profile. A
// literal brace added here must be doubled, or formatting fails at run time. The rules come last
// because they override the prompt's demand to fill unmentioned fields with null; in this mode the
// model leaves such fields out.
const std::string_view kIncrementalUpdateTemplate = R"PROMPT({}

【增量更新模式】
以下是该客户当前档案：
{}

增量更新规则（覆盖上述通用规则中的冲突项）：
1. 只输出有新信息或需要更新的字段
2. 未提及的字段不要出现在输出中（不要填null、空字符串或原值）
3. 仅当新信息与原值矛盾时才更新该字段)PROMPT";

std::string filter_profile_for_prompt(std::string_view profile_text) {
  nlohmann::json value = json_text::parse_or_discarded(profile_text);
  // Text that is not a JSON object is passed on as it came, so a profile in free wording still
  // reaches the prompt.
  if (value.is_discarded() || !value.is_object()) return std::string(profile_text);
  const auto& fields = profile_schema_field_set();
  nlohmann::json kept = nlohmann::json::object();  // std::map order: ascending names
  for (auto it = value.begin(); it != value.end(); ++it)
    if (fields.contains(it.key())) kept[it.key()] = it.value();
  // With `replace`, ill-formed UTF-8 becomes U+FFFD instead of making `dump` throw, so building a
  // prompt does not fail on a damaged character.
  return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string profile_system_prompt(const std::optional<std::string>& current_profile) {
  if (!current_profile) return std::string(kProfileExtractionPrompt);
  // `fmt::runtime` is needed because the template is not a compile-time constant to the formatter.
  // Inserted text is not scanned again, so the braces of the profile's JSON do no harm.
  return fmt::format(fmt::runtime(kIncrementalUpdateTemplate), kProfileExtractionPrompt,
                     filter_profile_for_prompt(*current_profile));
}

// A missing list gives an empty result, which `run_extraction` takes as the sign for a text-only
// request.
std::vector<std::string> non_empty_entries(const std::optional<std::vector<std::string>>& items) {
  std::vector<std::string> out;
  if (items)
    for (const auto& s : *items)
      if (!s.empty()) out.push_back(s);
  return out;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  // The separator goes before each name but the first, so no names give "[]". Quotes inside a name
  // are not escaped; the result is meant for messages, not for parsing.
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  return out + "]";
}

namespace {

// What distinguishes the two foreground extractions; the steps are shared.
struct ExtractionPlan {
  std::string system;
  std::string text;
  // When this is empty the text-only request is used, and the image members below have no effect.
  std::vector<std::string> images;
  bool images_are_urls = false;  // object-store addresses passed on unchanged
  // Handed to the loader of local images; has no effect when `images_are_urls` is set.
  bool compress = false;
  std::string_view text_tag, image_tag;  // request and log tags ("AI文本解析", "AI多模态解析")
  // Written into the body of the image request; the text-only request does not carry it.
  std::string_view purpose;
  // The names under which the audit event records the call, by the kind of request that was made.
  std::string_view text_feature, image_feature;
  // The item count audited for a text-only request. A request with images audits the length of
  // `images` instead.
  std::uint64_t text_count = 1;
  bool audit_failures = true;  // false: only a success is audited
  bool time_loading = false;   // the audit duration also covers loading the images
};

std::expected<std::string, std::string> run_extraction(const ExtractionPlan& plan, const std::string& jwt_token,
                                                       AiThrottle& throttle, const SharedPool& shared) {
  // `setup` has to live until the end of the function: the request uses its address and `finish`
  // its pool.
  auto setup = prepare_ai_call(throttle, shared, jwt_token);
  if (!setup) return std::unexpected(setup.error());
  auto started = std::chrono::steady_clock::now();
  // Captures `started` by reference, so it measures from the latest assignment. If images load for
  // 2000 ms and the model answers in 3000 ms, the audit says 5000 ms with `time_loading` and 3000
  // ms without. The result passed in is that of `handle_reply`, so an answer that arrives but
  // fails validation counts as a failure.
  auto finish = [&](std::expected<std::string, std::string> result, std::string_view feature, std::uint64_t count) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (result || plan.audit_failures)
      audit_ai_invocation(setup->pool, std::string(feature), static_cast<std::uint64_t>(ms.count()), result.has_value(),
                          count);
    return result;
  };

  if (plan.images.empty()) {
    ChatRequest request{{{"system", plan.system}, {"user", plan.text}}};
    if (!plan.time_loading) started = std::chrono::steady_clock::now();
    auto reply = post_chat_completion(http::shared_http_client(), setup->url, jwt_token, request_body_text(request),
                                      plan.text_tag);
    return finish(handle_reply(reply, plan.text_tag), plan.text_feature, plan.text_count);
  }

  // A free body: nlohmann::json writes every object's members in ascending order of their names.
  nlohmann::json parts = nlohmann::json::array({{{"type", "text"}, {"text", plan.text}}});
  // `parts` already holds the text part, even when the text is empty, and the pictures follow it.
  if (plan.images_are_urls) {
    for (const auto& url : plan.images) parts.push_back(image_url_part(url));
  } else {
    // The images load side by side; the parts keep the order of the list whatever finishes first.
    auto loads = runtime::side_by_side_each(plan.images.size(), [&](std::size_t i) {
      return load_image_data_url(plan.images[i], plan.compress);
    });
    std::vector<std::string> failed;
    std::size_t loaded = 0;
    // `loads[i]` belongs to `plan.images[i]`, which is how a failure finds its path. One failed
    // picture does not stop the extraction: of 3 pictures with 1 failure, the request carries the
    // text part and 2 pictures.
    for (std::size_t i = 0; i < loads.size(); ++i) {
      auto& data = loads[i];
      if (!data) {
        log::warn(kLogTarget, "【{}】图片加载跳过 {}: {}", plan.image_tag, plan.images[i], data.error());
        failed.push_back(plan.images[i]);
        continue;
      }
      parts.push_back(image_url_part(std::move(*data)));
      ++loaded;
    }
    if (!failed.empty())
      log::warn(kLogTarget, "【{}】共 {} 张图片中 {} 张加载失败: {}", plan.image_tag, plan.images.size(), failed.size(),
                quoted_name_list(failed));
    // With usable text the call goes on in the same mixed form, now holding just the text part,
    // and is still audited under `image_feature`.
    if (loaded == 0) {
      // Neither text nor picture is left to ask about, so this returns before a request is sent
      // and without going through `finish`; no audit event is recorded.
      if (text::trim(plan.text).empty())
        return std::unexpected(fmt::format("所有 {} 张图片均加载失败，且无文本内容", plan.images.size()));
      log::warn(kLogTarget, "【{}】所有图片加载失败，降级为纯文本解析", plan.image_tag);
    }
  }
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", plan.system}},
                                          {{"role", "user"}, {"content", std::move(parts)}}})},
      {"stream", false},
      {"response_format", {{"type", "json_object"}}},
      {"purpose", plan.purpose}};
  if (!plan.time_loading) started = std::chrono::steady_clock::now();
  auto reply = post_chat_completion(http::shared_http_client(), setup->url, jwt_token,
                                    models::json_reader::dump_compact(body), plan.image_tag);
  // The count is the length of the list, including pictures that were skipped: 3 given and 1
  // failed still audits 3.
  return finish(handle_reply(reply, plan.image_tag), plan.image_feature, plan.images.size());
}

}  // namespace

std::expected<std::string, std::string> parse_client_text_impl(const std::string& text,
                                                                const std::optional<std::string>& current_profile,
                                                                const std::optional<std::vector<std::string>>& image_paths,
                                                                bool compress, const std::string& jwt_token,
                                                                AiThrottle& throttle, const SharedPool& shared) {
  // Designated initializers must follow the member order of `ExtractionPlan`. Members not named
  // keep their defaults, so failures are audited too, a text-only call counts as 1, and image
  // loading stays out of the duration.
  ExtractionPlan plan{.system = profile_system_prompt(current_profile),
                      .text = text,
                      .images = non_empty_entries(image_paths),
                      .compress = compress,
                      .text_tag = "AI文本解析",
                      .image_tag = "AI多模态解析",
                      .purpose = "AI建档解析",
                      .text_feature = "parse_client_text",
                      .image_feature = "parse_client_text_vision"};
  return run_extraction(plan, jwt_token, throttle, shared);
}

std::expected<std::string, std::string> parse_client_materials_impl(
    const std::optional<std::vector<std::string>>& material_paths, const std::optional<std::string>& raw_text,
    const std::string& jwt_token, bool use_oss, AiThrottle& throttle, const SharedPool& shared) {
  // The count stands for materials, so a call with text alone audits 0. Missing text becomes an
  // empty string, which makes the extraction fail if no local picture loads. `compress` matters
  // for local files and has no effect with `use_oss`.
  ExtractionPlan plan{.system = std::string(kProfileExtractionPrompt),
                      .text = raw_text.value_or(""),
                      .images = non_empty_entries(material_paths),
                      .images_are_urls = use_oss,
                      .compress = true,
                      .text_tag = "AI文本建档",
                      .image_tag = "AI多模态建档",
                      .purpose = "AI建档",
                      .text_feature = "parse_client_materials",
                      .image_feature = "parse_client_materials",
                      .text_count = 0,
                      .audit_failures = false,
                      .time_loading = true};
  return run_extraction(plan, jwt_token, throttle, shared);
}

void register_parse_commands(Catalogue& catalogue) {
  catalogue.add("parse_client_text", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto text = call.args.required<std::string>("text");
    auto current = call.args.optional<std::string>("currentProfile");
    auto paths = call.args.optional_path_list("imagePaths", list_bounds::kAiImages);
    auto compress = call.args.optional<bool>("compressImages").value_or(false);
    auto& throttle = call.throttle();
    auto& shared = call.shared_pool();
    // The token and length refusals come before the `_impl` call, so a refused command takes no
    // throttle permit and sends nothing.
    if (text::trim(token).empty()) return reject(kLoginFirst);
    if (auto refusal = text_bounds::first_too_long({{"文字内容", text, text_bounds::kExtractionTextChars},
                                                    {"当前档案", current, text_bounds::kProfileJsonChars}}))
      return reject(refusal->message());
    return reply_with(parse_client_text_impl(text, current, paths, compress, token, throttle, shared));
  });
  catalogue.add("parse_client_materials", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto paths = call.args.optional_path_list("materialPaths", list_bounds::kAiImages);
    auto raw_text = call.args.optional<std::string>("rawText");
    // When the flag is absent the paths are taken as local files to load and re-encode, not as
    // addresses.
    auto use_oss = call.args.optional<bool>("useOss").value_or(false);
    auto& throttle = call.throttle();
    auto& shared = call.shared_pool();
    if (text::trim(token).empty()) return reject(kLoginFirst);
    if (auto refusal = text_bounds::first_too_long({{"文字内容", raw_text, text_bounds::kExtractionTextChars}}))
      return reject(refusal->message());
    return reply_with(parse_client_materials_impl(paths, raw_text, token, use_oss, throttle, shared));
  });
}

}  // namespace corvalen
