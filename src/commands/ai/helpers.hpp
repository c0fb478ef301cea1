// The chat-completions client of every AI feature: the request record, `post_chat_completion`
// (the retrying POST to the cloud's AI proxy, up to three passes when a reply body cannot be read
// or parsed, the reading of JSON and server-sent-event replies, the clean-up of code fences, and
// every failure worded for the user), and `assemble_sse_content`. Failures are plain message texts
// that the features pass on. Thread-safe; any number of calls may run at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "db_pool/db_pool.hpp"
#include "utils/http_client.hpp"

namespace corvalen {

class SharedPool;

// What the throttled AI commands take before their model call, in this order: the login check
// ("请先登录后再使用 AI 匹配功能" for a blank token, skipped when `check_token` is false), the account
// pool (the display text of its failure), one throttle permit taken without waiting
// (`kAiThrottleBusy`) and the chat-completions URL of the proxy address (its read failure).
struct AiCallSetup {
  db::PoolHandle pool;
  AiThrottle::Permit permit;
  std::string url;
};
std::expected<AiCallSetup, std::string> prepare_ai_call(AiThrottle& throttle, const SharedPool& shared,
                                                        const std::string& jwt_token, bool check_token = true);

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

// The typed request: {"messages":[{"role","content"}...],"stream":false,"response_format":{"type"}}
// with its members in this order.
struct ChatRequest {
  std::vector<ChatMessage> messages;
  bool stream = false;
  std::string response_format_type = "json_object";

  nlohmann::ordered_json to_json() const;
};

// The compact JSON text of a request body (invalid UTF-8 replaced, never thrown).
std::string request_body_text(const ChatRequest& request);
std::string request_body_text(const nlohmann::json& free_body);
std::string request_body_text(const nlohmann::ordered_json& ordered_body);

// Sends `body_json` to `url` with the login token and returns the model's reply text, cleaned of
// code fences, or the message to show: "HTTP 错误: 网络请求失败（已重试 3 次）: {}", the 404, 403
// (the cloud's quota text, else "登录已过期，请重新登录后重试"), 401 and other status texts,
// "响应读取失败 {}: {}" or "响应解析失败 {} (JSON无效: {}): {}" after three passes, the SSE assembly
// failure, or "API 返回空结果". `tag` names the call in log lines and messages.
std::expected<std::string, std::string> post_chat_completion(http::Client& client, std::string_view url,
                                                             std::string_view token, std::string_view body_json,
                                                             std::string_view tag);

// What a 2xx reply body of the chat-completions proxy says: the cleaned content of its first
// choice (JSON or server-sent events), or why not. A body that is not JSON is `retryable` (the
// proxy sometimes cuts a reply short), with the parser's text as `message`; every other failure is
// final with the user's message (the SSE assembly failure, "API 返回空结果").
struct ChatBodyFailure {
  bool retryable = false;
  std::string message;
};
std::expected<std::string, ChatBodyFailure> read_chat_completion_body(std::string_view body, std::string_view tag);

// The text of a whole SSE reply body: the first choice's delta contents of its "data:" lines,
// joined; fails with "SSE 响应拼装失败 {}: 未提取到有效 content" when no line carries one.
std::expected<std::string, std::string> assemble_sse_content(std::string_view body, std::string_view tag);

// A reply text without surrounding white space and code fences: leading "```json" (each
// repetition), then leading "```", then trailing "```", then white space again.
std::string clean_reply_text(std::string_view reply);

}  // namespace corvalen
