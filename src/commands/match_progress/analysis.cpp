/*
 * Has an AI model judge how the two clients of a work order are getting on and stores its answer
 * as a progress record. Both profiles, the earlier records and the screenshots are read first and
 * turned into a system prompt and a chat request. The JSON reply is then parsed, its score is
 * compared with the one stored on the work order, and its texts are held to a length bound. Only a
 * reply that passes all this is committed; the screenshots follow, since they are stored under the
 * new record's id, and an audit event closes the run.
 */
#include "commands/match_progress/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/ai/helpers.hpp"
#include "commands/ai/images.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/files/local_files.hpp"
#include "commands/files/pictures.hpp"
#include "commands/list_bounds.hpp"
#include "domain/masking.hpp"
#include "commands/match_progress/access.hpp"
#include "commands/match_progress/progress_record.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"
#include "models/json_numbers.hpp"
#include "platform/chosen_file.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvalen::commands::match_progress::analysis";
constexpr std::string_view kTag = "情感辅导分析";
constexpr std::string_view kAudit = "match.progress.ai_advice";
constexpr std::string_view kUnknown = "未知";
constexpr std::size_t kLoggedReplyBytes = 300;

constexpr std::string_view kDefaultTextQuestion = "请根据双方档案和历史进展给出当前感情阶段诊断。";
constexpr std::string_view kDefaultImageQuestion = "请分析以上聊天截图中的互动进展，结合双方档案给出感情诊断。";

constexpr std::string_view kPromptOpening = "你是一位顶级的资深情感导师，专注于线下婚介所的感情辅导工作。\n\n";
// The thirteen placeholders are filled by position in profile_block. The text goes through
// fmt::runtime, so a placeholder without an argument throws when the prompt is built instead of
// failing the build. The units for height and income stand here, so a missing height reads "未知cm";
// the age brings its own unit.
constexpr std::string_view kProfileBlock =
    "【{}档案】\n称谓：{}，性别：{}，年龄：{}，身高：{}cm，学历：{}，年收入：{}万，城市：{}，婚史：{}，有房：{}，有车：{}，"
    "体制内：{}\n个人介绍：{}\n\n";
constexpr std::string_view kTimelineHeading = "【历史交往时间线】\n";
// read_progress_reply looks up exactly these four keys, so both places have to change together: a
// key renamed only here would raise no error, but leave its text empty or the score at its
// previous value.
constexpr std::string_view kInstructions =
    "我现在会给你【最新的聊天截图或文字进展描述】，请仔细分析他们当前的互动状态与感情温度。\n"
    "必须返回纯 JSON，不得有任何 Markdown 标记，包含以下四个字段：\n"
    "- extracted_progress（字符串）：客观总结本次进展的核心事实，如「男方主动约了周末见面，女方同意但提出改在下午」\n"
    "- ai_advice（字符串）：指出情感升温/冷却点或潜在危机，给出具体的破冰话题或推进节奏建议，200字左右\n"
    "- ai_script（字符串）：直接生成一段供客户复制发送的微信回复话术，语气自然，符合双方性格与当前感情阶段，150字左右\n"
    "- new_score（数字，0-100）：结合本次互动，重新评估双方的契合与进展评分";

// Only an absent value becomes "未知"; an empty string is passed on as it is.
std::string or_unknown(const std::optional<std::string>& v) { return v ? *v : std::string(kUnknown); }
std::string or_unknown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(kUnknown); }
std::string_view have(std::optional<bool> flag) { return !flag ? kUnknown : *flag ? "有" : "无"; }

// The unit is added only to a known age, so a missing birth date, or one that yields no age, reads
// "未知" and not "未知岁".
std::string age_text(const std::optional<std::string>& birth_date, const LocalDate& today) {
  if (!birth_date) return std::string(kUnknown);
  auto age = age_in_full_years(*birth_date, today);
  return age ? fmt::format("{}岁", *age) : std::string(kUnknown);
}

// The name goes through mask_client_name before it enters the prompt; the remaining fields, the
// self-introduction among them, are written as stored.
std::string profile_block(std::string_view side, const ProgressProfile& p, const LocalDate& today) {
  std::string_view gender = models::parse_gender(p.gender) == models::Gender::Female ? "女" : "男";
  return fmt::format(fmt::runtime(kProfileBlock), side, mask_client_name(p.name, p.gender), gender,
                     age_text(p.birth_date, today), or_unknown(p.height), or_unknown(p.highest_education),
                     or_unknown(p.annual_income), or_unknown(p.current_residence), or_unknown(p.marital_status),
                     have(p.has_house), have(p.has_car), have(p.is_state_employee), or_unknown(p.self_intro));
}

// A value that is no object, a missing key and a member of another type all give an empty result,
// so one odd field in the reply costs that text and not the whole analysis.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3. The clamp has to come
// before the cast, because converting a double beyond the int32 range is undefined behaviour, and
// the previous score that enters the difference is not bounded in this code.
std::int32_t rounded_delta(double difference) {
  const double r = std::round(difference);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(r, lo, hi));
}

// The local member ids of both clients and the score of one work order.
struct WorkOrderParties {
  // Both ids are set in every value read_parties returns, which is why the caller dereferences
  // them without a test.
  std::optional<std::int64_t> initiator_id;
  std::optional<std::int64_t> target_id;
  // Empty when the column is NULL, which keeps an unscored work order apart from one scored 0
  // until read_progress_reply takes 0 as its base.
  std::optional<double> score;
};

AppResult<WorkOrderParties> read_parties(const db::PoolHandle& pool, std::int64_t work_order_id) {
  auto failed = [&](const std::string& cause) {
    return fail(AppError::database(fmt::format("读取工单 {} 失败: {}", work_order_id, cause)));
  };
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  // The LEFT JOINs keep the work order's row even when a client has no local member, leaving that
  // id NULL. No row therefore means no such work order, and each absent client can be reported by
  // its side; inner joins would merge the three cases.
  auto st = (*conn)->prepare(
      "SELECT im.id, tm.id, o.ai_match_score FROM match_work_orders o LEFT JOIN members im ON im.client_uid = "
      "o.initiator_client_uid LEFT JOIN members tm ON tm.client_uid = o.target_client_uid WHERE o.id = ?");
  if (!st) return failed(st.error());
  st->bind(1, work_order_id);
  auto row = st->step();
  if (!row) return failed(row.error());
  if (!*row) return fail(AppError::unknown(fmt::format("工单不存在 id={}", work_order_id)));
  WorkOrderParties parties{st->get_opt_int(0), st->get_opt_int(1), std::nullopt};
  if (!st->is_null(2)) parties.score = st->get_double(2);
  if (!parties.initiator_id) return fail(AppError::unknown("这张工单的发起方客户不在本机，做不了情感分析"));
  if (!parties.target_id) return fail(AppError::unknown("这张工单的目标方客户不在本机，做不了情感分析"));
  return parties;
}

// Each screenshot's bytes as Base64, in order; nothing is sent when one cannot be had or is no picture.
AppResult<std::vector<std::string>> read_screenshots(const std::vector<std::string>& image_paths) {
  std::vector<std::string> encoded;
  encoded.reserve(image_paths.size());
  for (const auto& path : image_paths) {
    auto picture = files::read_chosen_picture(path, kMaxImageFileBytes);
    if (!picture) {
      // The error is a variant. get_if takes the case of a file that is no picture; the std::get
      // after it relies on the rest being a file fault and would throw for another alternative.
      if (const auto* not_picture = std::get_if<image::Error>(&picture.error()))
        return fail(AppError::io(files::not_a_picture_text(path, *not_picture)));
      const auto& fault = std::get<platform::ChosenFileError>(picture.error());
      if (fault.fault == platform::ChosenFileFault::Missing)
        return fail(AppError::io(fmt::format("图片文件不存在: {}", path)));
      return fail(AppError::io(fmt::format("读取截图失败: {}", fault.cause(kMaxImageFileBytes))));
    }
    encoded.push_back(crypto::base64_encode(picture->bytes));
  }
  return encoded;
}

// At most the first 300 bytes of the reply, ending on a whole character.
std::string_view logged_reply(std::string_view reply) {
  if (reply.size() <= kLoggedReplyBytes) return reply;
  // Cutting inside a multi-byte character would put broken UTF-8 into the log. A reply of one
  // ASCII brace followed by three-byte characters has boundaries at 298 and 301, so the cut moves
  // back from 300 to 298.
  std::size_t cut = kLoggedReplyBytes;
  while (cut > 0 && !text::is_char_boundary(reply, cut)) --cut;
  return reply.substr(0, cut);
}

}  // namespace

AppResult<ProgressProfile> load_progress_profile(const db::PoolHandle& pool, std::int64_t member_id) {
  auto failed = [&](const std::string& cause) {
    return fail(AppError::database(fmt::format("找不到会员 id={}: {}", member_id, cause)));
  };
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  auto st = (*conn)->prepare(
      "SELECT name, gender, birth_date, height, highest_education, annual_income, current_residence, marital_status, "
      "has_house, has_car, is_state_employee, json_extract(extra_profile, '$.selfIntro') as self_intro FROM members "
      "WHERE id = ?");
  if (!st) return failed(st.error());
  st->bind(1, member_id);
  auto row = st->step();
  if (!row) return failed(row.error());
  // A missing member is reported like a failed statement, as DATABASE_ERROR with the id in front,
  // whereas read_parties gives UNKNOWN_ERROR for a missing work order.
  if (!*row) return failed("no rows returned by a query that expected to return at least one row");
  ProgressProfile p;
  // Columns are read by their position in the SELECT above, so a column added or moved there
  // shifts these indexes. All but name and gender keep NULL as an empty optional, which the prompt
  // shows as "未知".
  p.name = st->get_text(0);
  p.gender = st->get_text(1);
  p.birth_date = st->get_opt_text(2);
  p.height = st->get_opt_int(3);
  p.highest_education = st->get_opt_text(4);
  p.annual_income = st->get_opt_int(5);
  p.current_residence = st->get_opt_text(6);
  p.marital_status = st->get_opt_text(7);
  // NULL stays unset, so a question never answered is told apart from a "no"; any integer other
  // than 0 counts as yes.
  auto answer = [&](int column) -> std::optional<bool> {
    if (auto v = st->get_opt_int(column)) return *v != 0;
    return std::nullopt;
  };
  p.has_house = answer(8);
  p.has_car = answer(9);
  p.is_state_employee = answer(10);
  p.self_intro = st->get_opt_text(11);
  return p;
}

AppResult<std::vector<ProgressTimelineEntry>> read_progress_timeline(const db::PoolHandle& pool,
                                                                     std::int64_t work_order_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // Oldest first, because the prompt lists the entries in the order they come. Records without
  // extracted progress are returned too and left for the prompt builder to pass over.
  auto st = (*conn)->prepare(
      "SELECT record_time, extracted_progress FROM match_progress_records WHERE match_work_order_id = ? "
      "ORDER BY record_time ASC");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, work_order_id);
  std::vector<ProgressTimelineEntry> entries;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) return entries;
    entries.push_back({st->get_text(0), st->get_opt_text(1)});
  }
}

// Assembles the system prompt in a fixed order: opening, initiator, target, history if there is
// any, and the answer format last. The new screenshots or text are not part of it; they travel in
// the user message. With the day passed in, the ages do not depend on the clock.
std::string build_progress_prompt(const ProgressProfile& initiator, const ProgressProfile& target,
                                  std::span<const ProgressTimelineEntry> timeline, const LocalDate& today) {
  std::string prompt(kPromptOpening);
  prompt += profile_block("发起方", initiator, today);
  prompt += profile_block("目标方", target, today);
  if (!timeline.empty()) {
    prompt += kTimelineHeading;
    for (const auto& entry : timeline) {
      // A record without extracted text adds no line, not even one with its time.
      if (entry.extracted_progress) prompt += fmt::format("- {}：{}\n", entry.record_time, *entry.extracted_progress);
    }
    prompt += "\n";
  }
  prompt += kInstructions;
  return prompt;
}

// The local date is read once, so both ages are counted on the same day even if midnight passes
// during the build.
std::string build_progress_prompt(const ProgressProfile& initiator, const ProgressProfile& target,
                                  std::span<const ProgressTimelineEntry> timeline) {
  return build_progress_prompt(initiator, target, timeline, local_today());
}

// The user content has two shapes: a plain string without screenshots, otherwise an array with the
// pictures first and one text part at the end. The default question depends on which shape is
// used, and replaces only an absent input; an empty string is sent as it is.
nlohmann::json progress_request_body(const std::string& system_prompt, const std::optional<std::string>& input_text,
                                     const std::vector<std::string>& images_base64) {
  nlohmann::json user_content;
  if (images_base64.empty()) {
    user_content = input_text ? *input_text : std::string(kDefaultTextQuestion);
  } else {
    user_content = nlohmann::json(jpeg_data_url(images_base64));
    // The two key-value pairs in braces become a single JSON object, appended as the last element
    // after the pictures.
    user_content.push_back({{"text", input_text ? *input_text : std::string(kDefaultImageQuestion)}, {"type", "text"}});
  }
  // Streaming is off because the reply is parsed as one complete JSON text; the response format
  // asks the model for the JSON object that the prompt describes.
  return {{"messages",
           nlohmann::json::array({{{"content", system_prompt}, {"role", "system"}},
                                  {{"content", std::move(user_content)}, {"role", "user"}}})},
          {"response_format", {{"type", "json_object"}}},
          {"stream", false}};
}

// Only a syntax error fails. Any other JSON gives a reading, with absent or wrongly typed texts
// left empty and the previous score standing in for a missing or non-numeric new_score: with 70
// stored, the reply `[]` yields score 70, delta 0 and no texts.
AppResult<ProgressReading> read_progress_reply(std::string_view reply, std::optional<double> previous_score) {
  auto read = json_text::parse(reply);
  if (!read)
    return fail(AppError::unknown(fmt::format("AI 返回格式错误: {} | 原文: {}", text::lossy_utf8(read.error().message), reply)));
  nlohmann::json parsed = std::move(*read);
  const double previous = previous_score.value_or(0.0);
  double raw = previous;
  if (parsed.is_object()) {
    if (auto it = parsed.find("new_score"); it != parsed.end() && it->is_number()) raw = it->get<double>();
  }
  ProgressReading reading;
  reading.extracted_progress = string_member(parsed, "extracted_progress");
  reading.ai_advice = string_member(parsed, "ai_advice");
  reading.ai_script = string_member(parsed, "ai_script");
  // Clamped before the delta is taken, so that the delta describes the score that is stored. With
  // 82.5 before and 130 in the reply, the score becomes 100 and the delta 17.5, rounded to 18.
  reading.new_score = std::clamp(raw, 0.0, 100.0);
  reading.score_delta = rounded_delta(reading.new_score - previous);
  return reading;
}

nlohmann::ordered_json ProgressAnalysisResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["record"] = progress_record_json(record);
  out["newScore"] = models::f64_json(new_score);
  return out;
}

// The order of steps is deliberate in its effects: refusals and local reads come before the
// request, so a missing client or unreadable screenshot costs no AI call, and the commit comes
// after every check of the reply. Callers must bound the input text and the number of images
// themselves, as the command handler does.
AppResult<ProgressAnalysisResult> analyze_match_progress(AiThrottle& throttle, const SharedPool& shared,
                                                         const std::string& jwt_token, std::int64_t work_order_id,
                                                         const std::optional<std::string>& input_text,
                                                         const std::vector<std::string>& image_paths) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  // `false` says that the owner stays the same, so staff holding the work order can pass. Gating
  // before the throttle keeps a refused caller from taking a permit.
  if (auto gate = check_work_order_access(*pool, work_order_id, false); !gate) return fail(gate.error());
  // The permit is held until this returns; the login token is not checked here.
  auto permit = throttle.try_acquire();
  if (!permit) return fail(AppError::unknown(std::string(kAiThrottleBusy)));
  log::info(kTarget, "[情感辅导] 工单 {} - 收到 {} 张截图，开始 AI 分析...", work_order_id, image_paths.size());

  // Gives the member ids for the two profiles and the score as it stood before the request, which
  // is the base of the delta.
  auto parties = read_parties(*pool, work_order_id);
  if (!parties) return fail(parties.error());
  auto images = read_screenshots(image_paths);
  if (!images) return fail(images.error());
  auto initiator = load_progress_profile(*pool, *parties->initiator_id);
  if (!initiator) return fail(initiator.error());
  auto target = load_progress_profile(*pool, *parties->target_id);
  if (!target) return fail(target.error());
  auto timeline = read_progress_timeline(*pool, work_order_id);
  if (!timeline) return fail(timeline.error());
  // The proxy address is read last, so that a missing work order, client or screenshot is what the
  // user hears about first.
  auto base = get_proxy_base_url(*pool);
  if (!base) return fail(AppError::unknown(base.error()));
  const std::string url = chat_completions_url(*base);

  const auto body = progress_request_body(build_progress_prompt(*initiator, *target, *timeline), input_text, *images);
  auto reply = post_chat_completion(http::shared_http_client(), url, jwt_token, request_body_text(body), kTag);
  if (!reply) return fail(AppError::unknown(reply.error()));
  // Logged before parsing, so the start of a reply that turns out not to be JSON is still in the
  // debug log.
  log::debug(kTarget, "[情感辅导] AI 返回: {}", logged_reply(*reply));
  auto reading = read_progress_reply(*reply, parties->score);
  if (!reading) return fail(reading.error());
  // The model's texts are stored and sent to the work order's other holders: a runaway reply is
  // refused as a typed text past its bound would be.
  if (auto refusal = text_bounds::first_too_long({{"AI 解读", reading->extracted_progress, text_bounds::kModelTextChars},
                                                  {"感情诊断", reading->ai_advice, text_bounds::kModelTextChars},
                                                  {"推进话术", reading->ai_script, text_bounds::kModelTextChars}}))
    return fail(*refusal);

  // The time is taken after the reply has arrived, so it marks the end of the analysis.
  // raw_input_text keeps what the user typed and stays empty when nothing was, even though the
  // model was then sent a default question.
  const sync::NewProgressRecord record{.record_time = timefmt::local_db_time(),
                                       .raw_input_text = input_text,
                                       .extracted_progress = reading->extracted_progress,
                                       .ai_advice = reading->ai_advice,
                                       .ai_script = reading->ai_script,
                                       .score_delta = reading->score_delta,
                                       .is_ai_generated = true};
  auto id = commit_progress_record(*pool, work_order_id, record, reading->new_score);
  if (!id) return fail(id.error());
  // Needs the id from the commit. Neither this call nor the audit below has a result that is
  // looked at here: once the record is stored, the analysis is reported as done.
  store_progress_images(*pool, *id, image_paths, "[情感辅导]");
  log::info(kTarget, "[情感辅导] 分析完成，新评分: {:.1f}（变化 {:+}）", reading->new_score, reading->score_delta);

  // Carries just the score and the work order id; the model's texts and the user's input stay out
  // of the audit event.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["new_score"] = models::f64_json(reading->new_score);
  payload["work_order_id"] = work_order_id;
  record_audit_event_or_log(*pool, kAudit, std::nullopt, std::nullopt, payload);

  // Built from the values handed to the commit instead of being read back; the members of
  // ProgressRecord not named here keep their defaults.
  return ProgressAnalysisResult{ProgressRecord{.id = *id,
                                               .match_work_order_id = work_order_id,
                                               .record_time = record.record_time,
                                               .raw_input_text = record.raw_input_text,
                                               .extracted_progress = record.extracted_progress,
                                               .ai_advice = record.ai_advice,
                                               .ai_script = record.ai_script,
                                               .score_delta = reading->score_delta,
                                               .is_ai_generated = true},
                                reading->new_score};
}

void register_match_progress_analysis_commands(Catalogue& catalogue) {
  catalogue.add("analyze_match_progress", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto jwt_token = call.args.required<std::string>("jwtToken");
    auto work_order_id = call.args.required<std::int64_t>("workOrderId");
    auto input_text = call.args.optional<std::string>("inputText");
    auto image_paths = call.args.required_path_list("imagePaths", list_bounds::kAiImages);
    // Refuses an overlong description before the access gate, the throttle or the database is
    // touched.
    if (auto refusal = text_bounds::first_too_long({{"文字描述", input_text, text_bounds::kProgressTextChars}}))
      return reject(*refusal);
    auto result = analyze_match_progress(call.throttle(), call.shared_pool(), jwt_token, work_order_id, input_text,
                                         image_paths);
    if (!result) return reject(result.error());
    return result->to_json();
  });
}

}  // namespace corvalen
