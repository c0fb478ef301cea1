#include "commands/http_retry.hpp"

#include <fmt/format.h>
#include "domain/http.hpp"
#include "models/json_reader.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::http_retry";
constexpr int kAttempts = 3;

bool server_fault(long status) { return status >= 500 && status <= 599; }

// A pause of the runtime: the pool worker that waits is lent back to the pool for the wait.
void pause_after(int attempt) { runtime::pause(std::chrono::seconds(attempt)); }

}  // namespace

AppResult<HttpReply> post_json_with_retry(http::Client& client, std::string_view url, std::string_view token,
                                          std::string_view body_json, std::string_view tag,
                                          std::optional<std::chrono::milliseconds> limit) {
  for (int attempt = 1;; ++attempt) {
    http::Request request{"POST",
                          std::string(url),
                          {bearer_header(token), {"Content-Type", "application/json"}},
                          std::string(body_json),
                          limit};
    auto sent = client.send(request);
    HttpReply reply;
    if (sent) {
      reply = HttpReply{sent->status, std::move(sent->body)};
    } else if (sent.error().status > 0) {
      // The head arrived and the body did not: a reply whose body cannot be read.
      reply = HttpReply{sent.error().status, std::unexpected(sent.error().message)};
    } else {
      if (attempt == kAttempts)
        return fail(AppError::http(fmt::format("网络请求失败（已重试 {} 次）: {}", kAttempts, sent.error().message)));
      log::warn(kLog, "【{}】第 {} 次请求连接失败: {}，{} 秒后重试...", tag, attempt, sent.error().message, attempt);
      pause_after(attempt);
      continue;
    }
    if (server_fault(reply.status) && attempt < kAttempts) {
      log::warn(kLog, "【{}】第 {} 次请求返回服务端错误 {}，{} 秒后重试...", tag, attempt, http::status_text(reply.status),
                attempt);
      pause_after(attempt);
      continue;
    }
    return reply;
  }
}

std::optional<std::string> quota_exceeded_message(std::string_view body) {
  // The JSON reader allows only blanks, tabs and line breaks around the one value.
  auto parsed = models::json_reader::parse_strict(body);
  if (!parsed) return std::nullopt;
  auto record = models::json_reader::Record::of(*parsed, "struct ApiErrorBody");
  if (!record) return std::nullopt;
  auto error = record->optional_text({"error"});
  auto message = record->optional_text({"message"});
  if (!error || !message) return std::nullopt;
  if (*error != "ERR_LIMIT_EXCEEDED" || !*message || text::trim(**message).empty()) return std::nullopt;
  return **message;
}

}  // namespace corvalen
