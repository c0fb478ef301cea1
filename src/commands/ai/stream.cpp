/*
 * Streams a model's commentary on two people to the page as it arrives. `stream_match_analysis`
 * loads both profiles, sends one request and feeds the body pieces to an `SseLineReader`, which
 * rebuilds whole lines from pieces cut at arbitrary bytes. Each "data: " line with text becomes a
 * chunk event, until "[DONE]" stops the transfer. After the send returns, the HTTP status and the
 * `done` flag together decide between success, refusal and a broken stream.
 */
#include "commands/ai/stream.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/ai_throttle.hpp"
#include "commands/ai/helpers.hpp"
#include "commands/ai/match_analysis.hpp"
#include "commands/ai_common/prompt_text.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/catalogue.hpp"
#include "commands/http_retry.hpp"
#include "domain/audit.hpp"
#include "domain/pool.hpp"
#include "utils/http_client.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kSystemPrompt =
    "资深红娘。根据双方资料撰写约200字匹配精析：核心契合点、潜在磨合点、沟通切入点话术。直接输出正文。";
constexpr std::string_view kChunkEvent = "ai-analysis-chunk";
constexpr std::string_view kDoneEvent = "ai-analysis-done";

// How many bytes at the end of `bytes` begin a character that is not complete yet.
std::size_t incomplete_tail(std::string_view bytes) {
  // A UTF-8 character has at most 4 bytes, so an unfinished one has at most 3 and looking back 3
  // is enough. For the tail E5 A5, A5 is a continuation byte, then E5 announces 3 bytes with 2
  // present, so 2 is returned. With the third byte there, 3 > 3 fails and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // Reached for empty input and when the bytes examined are all continuation bytes, as at the end
  // of a complete 4-byte character. Nothing is held back then, and ill-formed runs are left to
  // `lossy_utf8`.
  return 0;
}

// The text of a "data: " line's delta content, when it has one.
std::optional<std::string> delta_content(std::string_view data) {
  // Each shape that does not fit gives no value rather than an error, so the caller skips the
  // line. {"choices":[{"delta":{"content":"你"}}]} gives "你"; a delta holding just a role gives
  // nothing.
  nlohmann::json v = json_text::parse_or_discarded(data);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  // The type test must stay ahead of `get_ref`, which throws when the value is not a string.
  if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
    return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

bool SseLineReader::feed(std::string_view piece, const std::function<bool(std::string_view)>& line) {
  pending_bytes_.append(piece);
  // Only whole characters are decoded; the unfinished tail waits in `pending_bytes_` for the next
  // piece. Decoding it now would turn both halves of a split character into U+FFFD.
  std::size_t keep = incomplete_tail(pending_bytes_);
  buffer_ += text::lossy_utf8(std::string_view(pending_bytes_).substr(0, pending_bytes_.size() - keep));
  pending_bytes_.erase(0, pending_bytes_.size() - keep);
  std::size_t start = 0;
  for (std::size_t lf; (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1) {
    // `text` points into `buffer_` and is valid just during the callback, which must not feed this
    // reader again.
    std::string_view text(buffer_.data() + start, lf - start);
    while (text.ends_with('\r')) text.remove_suffix(1);
    if (!line(text)) {
      // The line that stopped the reading is removed as well, so a later `feed` would continue
      // with the line after it.
      buffer_.erase(0, lf + 1);
      return false;
    }
  }
  // Drops the delivered lines in one step. After "data: a\r\nda" the callback has received "data:
  // a" and "da" remains.
  buffer_.erase(0, start);
  return true;
}

std::expected<void, std::string> stream_match_analysis(
    AiThrottle& throttle, const SharedPool& shared, const std::string& jwt_token, std::int64_t initiator_id,
    std::int64_t candidate_id, const std::function<void(std::string_view, const nlohmann::json&)>& emit) {
  auto setup = prepare_ai_call(throttle, shared, jwt_token);
  if (!setup) return std::unexpected(setup.error());
  const db::PoolHandle& pool = setup->pool;
  auto profiles = load_pair_profiles(pool, initiator_id, candidate_id);
  if (!profiles) return std::unexpected(profiles.error());
  std::string user = fmt::format("【发起方】\n{}\n\n【候选人】\n{}", format_masked_profile_text(profiles->first),
                                 format_masked_profile_text(profiles->second));
  // A free JSON object: its members go out in ascending byte order of their names, the messages'
  // "content" before "role" and "messages" before "purpose" before "stream".
  nlohmann::json body{
      {"messages", nlohmann::json::array({{{"role", "system"}, {"content", kSystemPrompt}},
                                          {{"role", "user"}, {"content", user}}})},
      {"stream", false},
      {"purpose", "AI匹配分析"}};

  // Started after the profiles are loaded, so the audited duration covers the request and not the
  // database work.
  auto started = std::chrono::steady_clock::now();
  auto audit = [&](bool success) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    audit_ai_invocation(pool, "stream_match_analysis", static_cast<std::uint64_t>(elapsed.count()), success, 1);
  };
  nlohmann::json id_only{{"candidateId", candidate_id}};
  SseLineReader reader;
  std::string error_body;
  bool done = false;
  http::Request request{"POST", setup->url,
                        {{"Authorization", fmt::format("Bearer {}", jwt_token)}, {"Content-Type", "application/json"}},
                        request_body_text(body)};
  request.on_body_piece = [&](long status, std::string_view piece) {
    if (status < 200 || status > 299) {
      // The body of a refusal is collected instead of being read as events; it is needed whole for
      // the message further down.
      error_body.append(piece);
      return true;
    }
    return reader.feed(piece, [&](std::string_view line) {
      // Skips the blank lines between events and other fields of the stream format.
      if (!line.starts_with("data: ")) return true;
      std::string_view data = line.substr(6);
      if (text::trim(data) == "[DONE]") {
        // Must be set before the reading is stopped: returning false can make `send` report an
        // error, and this flag tells that intended stop from a real failure.
        done = true;
        return false;
      }
      if (auto content = delta_content(data))
        emit(kChunkEvent, nlohmann::json{{"candidateId", candidate_id}, {"text", *content}});
      return true;
    });
  };
  auto reply = http::shared_http_client().send(request);
  // A failed send can still carry the status received before the body broke off, so the status is
  // taken from either outcome.
  long status = reply ? reply->status : reply.error().status;
  // Status 0 means no HTTP answer was received. This returns without an audit event.
  if (!reply && status == 0 && !done) return std::unexpected(fmt::format("HTTP 请求失败: {}", reply.error().message));
  if (status < 200 || status > 299) {
    // A body that broke off counts as unreadable.
    std::string text = reply ? text::lossy_utf8(error_body) : std::string();
    audit(false);
    // A used-up quota gets its own message in place of the general one with status and body.
    if (auto quota = quota_exceeded_message(text)) return std::unexpected(*quota);
    return std::unexpected(fmt::format("API 错误 {}: {}", http::status_text(status), text));
  }
  // Tested before `reply`, because a transfer stopped at "[DONE]" may count as failed although the
  // commentary is complete.
  if (done) {
    emit(kDoneEvent, id_only);
    audit(true);
    return {};
  }
  if (!reply) return std::unexpected(fmt::format("流读取失败: {}", reply.error().message));
  // The body ended without "[DONE]"; the page still gets its closing event, and no audit event is
  // recorded.
  emit(kDoneEvent, id_only);
  return {};
}

void register_stream_commands(Catalogue& catalogue) {
  catalogue.add("stream_match_analysis", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto token = call.args.required<std::string>("jwtToken");
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto candidate = call.args.required<std::int64_t>("candidateId");
    AppHandle& app = call.app;
    auto r = stream_match_analysis(call.throttle(), call.shared_pool(), token, initiator, candidate,
                                   [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); });
    if (!r) return reject(r.error());
    // The reply is null because the text has already gone out through the events.
    return ReplyJson(nullptr);
  });
}

}  // namespace corvalen
