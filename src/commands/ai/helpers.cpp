/*
 * Takes one chat-completions call from its preconditions to a reply text that a feature can parse.
 * `prepare_ai_call` yields the pool, permit and URL, `request_body_text` serialises the body, and
 * `post_chat_completion` sends it and hands a 2xx body to `read_chat_completion_body`. That reader
 * chooses between event-stream and plain JSON and marks each failure as retryable or final, and
 * this mark decides whether another pass is made. The functions share no mutable state, and
 * failures travel back as finished message texts.
 */
#include "commands/ai/helpers.hpp"

#include <fmt/format.h>

#include "commands/ai_common/proxy.hpp"
#include "commands/http_retry.hpp"
#include "domain/pool.hpp"
#include "models/json_reader.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

namespace jr = models::json_reader;

constexpr std::string_view kLog = "corvalen::commands::ai::helpers";
// Passes are counted over whole replies; `post_json_with_retry` does its own retrying inside each
// one.
constexpr int kPasses = 3;
constexpr std::chrono::seconds kAttemptLimit{300};
// A limit in bytes, not characters, so `quotation` has to look for a character boundary.
constexpr std::size_t kQuoteBytes = 200;
constexpr std::string_view kLoginExpired = "登录已过期，请重新登录后重试";

// The member `key` of `value` read as the record `record`: required.
std::expected<const jr::Json*, std::string> required_member(const jr::Json& value, std::string_view record,
                                                           std::string_view key) {
  auto r = jr::Record::of(value, record);
  if (!r) return std::unexpected(r.error());
  auto m = r->member({key});
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(jr::missing_field(key));
  // The pointer refers into `value`, so a caller keeps the parsed document alive for as long as it
  // uses the result.
  return *m;
}

// The "choices" array of a reply record; its elements are read by the caller.
std::expected<const jr::Json*, std::string> choices_of(const jr::Json& reply, std::string_view record) {
  auto choices = required_member(reply, record, "choices");
  if (choices && !(*choices)->is_array()) return std::unexpected(jr::invalid_type(**choices, "a sequence"));
  return choices;
}

// The message contents of a non-streamed reply; every choice must be well formed.
std::expected<std::vector<std::string>, std::string> read_chat_response(std::string_view body) {
  auto parsed = jr::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto choices = choices_of(*parsed, "struct ChatResponse");
  if (!choices) return std::unexpected(choices.error());
  std::vector<std::string> contents;
  // A malformed later choice fails the whole reply, although the caller uses only the first
  // content.
  for (const auto& choice : **choices) {
    auto message = required_member(choice, "struct ChatChoice", "message");
    if (!message) return std::unexpected(message.error());
    auto m = jr::Record::of(**message, "struct ChatChoiceMessage");
    if (!m) return std::unexpected(m.error());
    auto content = m->text({"content"});
    if (!content) return std::unexpected(content.error());
    contents.push_back(std::move(*content));
  }
  // An empty "choices" array gives an empty vector, not an error; the caller decides what that
  // means.
  return contents;
}

// The delta content of the first choice of one SSE chunk (none when it is null or absent).
std::expected<std::optional<std::string>, std::string> read_chunk(std::string_view data) {
  auto parsed = jr::parse_strict(data);
  if (!parsed) return std::unexpected(parsed.error());
  auto choices = choices_of(*parsed, "struct Chunk");
  if (!choices) return std::unexpected(choices.error());
  std::optional<std::string> first;
  bool is_first = true;
  for (const auto& choice : **choices) {
    auto delta = required_member(choice, "struct ChunkChoice", "delta");
    if (!delta) return std::unexpected(delta.error());
    auto d = jr::Record::of(**delta, "struct ChunkDelta");
    if (!d) return std::unexpected(d.error());
    auto content = d->optional_text({"content"});
    if (!content) return std::unexpected(content.error());
    // The reasoning text is checked for its type and then dropped: it never becomes part of the
    // reply, but a wrongly typed one makes the chunk invalid.
    if (auto reasoning = d->optional_text({"reasoning_content"}); !reasoning) return std::unexpected(reasoning.error());
    // Later choices are still validated, but only the first one supplies text; with no choices at
    // all `first` stays empty.
    if (is_first) first = std::move(*content);
    is_first = false;
  }
  return first;
}

// The whole body when it is short, else its first 200 bytes cut back to a character start, "...".
std::string quotation(std::string_view body) {
  if (body.size() <= kQuoteBytes) return std::string(body);
  // If a three-byte character occupies bytes 199 to 201, offset 200 falls inside it, so the cut
  // moves back to 199 and the quotation stays valid UTF-8.
  std::size_t cut = kQuoteBytes;
  while (cut > 0 && !text::is_char_boundary(body, cut)) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

// Meant for replies outside 2xx. The body is needed up front because both the 403 case and the
// default case look at it.
std::string failed_status_message(const HttpReply& reply, std::string_view url) {
  std::string body = reply.body_or_empty();
  switch (reply.status) {
    case 404:
      return fmt::format("AI 接口不存在 (404): {}。请检查 cloud-proxy 是否正常运行且路由已注册 /api/ai/chat/completions", url);
    case 403:
      // A 403 has two meanings: an exhausted quota, recognised from the body, or otherwise a login
      // that is no longer accepted.
      if (auto quota = quota_exceeded_message(body)) return *quota;
      return std::string(kLoginExpired);
    case 401:
      return std::string(kLoginExpired);
    default:
      return fmt::format("云端代理返回错误 {}: {}", http::status_text(reply.status), body);
  }
}

// Removes every repetition of `prefix`. The prefix must not be empty: every text starts with an
// empty one, so the loop would never end.
std::string_view strip_leading(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// Checks run from cheapest to latest needed: a blank token or a missing pool returns before a
// permit is requested, and the proxy address can only be read once the pool is there.
std::expected<AiCallSetup, std::string> prepare_ai_call(AiThrottle& throttle, const SharedPool& shared,
                                                        const std::string& jwt_token, bool check_token) {
  if (check_token && text::trim(jwt_token).empty()) return std::unexpected(std::string("请先登录后再使用 AI 匹配功能"));
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  auto permit = throttle.try_acquire();
  if (!permit) return std::unexpected(std::string(kAiThrottleBusy));
  auto base = get_proxy_base_url(*pool);
  if (!base) return std::unexpected(base.error());
  // Moving the permit into the result ties it to the caller's `AiCallSetup`, so the caller keeps
  // that object for the whole of its model work.
  return AiCallSetup{std::move(*pool), std::move(*permit), chat_completions_url(*base)};
}

// `ordered_json` keeps insertion order, so the order of the lines below is the order on the wire.
nlohmann::ordered_json ChatRequest::to_json() const {
  nlohmann::ordered_json messages_json = nlohmann::ordered_json::array();
  for (const auto& m : messages) messages_json.push_back({{"role", m.role}, {"content", m.content}});
  return {{"messages", std::move(messages_json)},
          {"stream", stream},
          {"response_format", {{"type", response_format_type}}}};
}

std::string request_body_text(const ChatRequest& request) { return jr::dump_compact(request.to_json()); }
std::string request_body_text(const nlohmann::json& free_body) { return jr::dump_compact(free_body); }
std::string request_body_text(const nlohmann::ordered_json& ordered_body) { return jr::dump_compact(ordered_body); }

std::string clean_reply_text(std::string_view reply) {
  std::string_view s = text::trim(reply);
  // The longer fence goes first; stripping the bare one first would leave the word "json" at the
  // head of the text. A reply of "```json", a newline, {"a":1}, a newline and "```" ends as
  // {"a":1}.
  s = strip_leading(s, "```json");
  s = strip_leading(s, "```");
  while (s.ends_with("```")) s.remove_suffix(3);
  return std::string(text::trim(s));
}

std::expected<std::string, std::string> assemble_sse_content(std::string_view body, std::string_view tag) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // With `<=`, a body that ends in a line break yields one last empty line, which the prefix test
  // below skips.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // For the last line, `start` is set one past the size, which ends the loop.
    start = end == std::string_view::npos ? body.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // Blank lines, comments and other event fields carry no content and are passed over.
    if (!line.starts_with("data:")) continue;
    line = text::trim(strip_leading(line, "data:"));
    if (line.empty() || line == "[DONE]") continue;
    auto chunk = read_chunk(line);
    // A broken chunk costs only its own fragment; the pieces around it are still joined.
    if (!chunk) {
      log::warn(kLog, "【{}】SSE chunk 解析跳过: {}", tag, chunk.error());
      continue;
    }
    // A chunk without content adds nothing, while an empty string counts as a piece and keeps the
    // assembly from failing.
    if (*chunk) pieces.push_back(std::move(**chunk));
  }
  if (pieces.empty()) return std::unexpected(fmt::format("SSE 响应拼装失败 {}: 未提取到有效 content", tag));
  log::info(kLog, "【{}】SSE 拼装完成，共 {} 个 delta 片段", tag, pieces.size());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  return joined;
}

std::expected<std::string, ChatBodyFailure> read_chat_completion_body(std::string_view body, std::string_view tag) {
  std::string content;
  // Only a body whose first visible text is "data:" is read as events; everything else goes to the
  // JSON reader.
  if (text::trim(body).starts_with("data:")) {
    auto assembled = assemble_sse_content(body, tag);
    if (!assembled) return std::unexpected(ChatBodyFailure{false, std::move(assembled.error())});
    content = std::move(*assembled);
  } else {
    auto contents = read_chat_response(body);
    // This covers valid JSON of the wrong shape too, such as a reply without "choices", so that
    // also leads to another pass.
    if (!contents) return std::unexpected(ChatBodyFailure{true, std::move(contents.error())});
    if (contents->empty()) return std::unexpected(ChatBodyFailure{false, "API 返回空结果"});
    content = std::move(contents->front());
  }
  return clean_reply_text(content);
}

std::expected<std::string, std::string> post_chat_completion(http::Client& client, std::string_view url,
                                                             std::string_view token, std::string_view body_json,
                                                             std::string_view tag) {
  // With three passes, passes 0 and 1 log and go round again, and pass 2 returns, so the loop
  // needs no end condition. Only an unreadable body or a retryable parse failure repeats;
  // transport errors and bad statuses return at once.
  for (int pass = 0;; ++pass) {
    const bool last_pass = pass + 1 == kPasses;
    auto reply = post_json_with_retry(client, url, token, body_json, tag, kAttemptLimit);
    if (!reply) return std::unexpected(reply.error().to_string());
    if (!reply->ok()) return std::unexpected(failed_status_message(*reply, url));
    if (!reply->body) {
      if (last_pass) return std::unexpected(fmt::format("响应读取失败 {}: {}", tag, reply->body.error()));
      log::warn(kLog, "【{}】响应读取失败 (第{}次)，重试: {}", tag, pass + 1, reply->body.error());
      continue;
    }
    // The reference points into `reply`, which lives until the end of this pass, long enough for
    // the quotation in the last failure text.
    const std::string& body = *reply->body;
    auto content = read_chat_completion_body(body, tag);
    if (content) return std::move(*content);
    if (!content.error().retryable) return std::unexpected(std::move(content.error().message));
    if (last_pass)
      return std::unexpected(
          fmt::format("响应解析失败 {} (JSON无效: {}): {}", tag, content.error().message, quotation(body)));
    log::warn(kLog, "【{}】响应体非 JSON (第{}次)，重试: {}", tag, pass + 1, content.error().message);
  }
}

}  // namespace corvalen
