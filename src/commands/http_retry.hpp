// The retry policy of the chat-completions requests: a JSON POST with the login token that is
// repeated after a transport failure or a server fault (5xx), three attempts with pauses of 1 and
// 2 seconds, every other reply handed back untouched; and the reading of the cloud's refusal of a
// request whose account has spent its monthly AI allowance. Thread-safe; any number of calls may
// run at once (the pauses block only the calling thread).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "utils/http_client.hpp"

namespace corvalen {

// A reply of the cloud: its status and its body, or the reason the body could not be read whole
// after the head had arrived (the connection broke off, the time limit ran out).
struct HttpReply {
  long status = 0;
  std::expected<std::string, std::string> body;

  bool ok() const { return status >= 200 && status < 300; }
  // The body, or the empty text when it could not be read.
  std::string body_or_empty() const { return body.value_or(std::string()); }
};

// POSTs `body_json` to `url` with "Authorization: Bearer {token}" and the JSON content type, up to
// three attempts. `limit` replaces the client's own time limit for each attempt. Returns the reply
// of the first attempt that is neither a transport failure nor a 5xx, or the 5xx of the third;
// fails with HTTP_ERROR "网络请求失败（已重试 3 次）: {}" when the third attempt gets no reply.
AppResult<HttpReply> post_json_with_retry(http::Client& client, std::string_view url, std::string_view token,
                                          std::string_view body_json, std::string_view tag,
                                          std::optional<std::chrono::milliseconds> limit);

// The cloud's text to show when `body` is its exhausted-quota refusal: one JSON object (only
// blanks, tabs and line breaks after it) whose "error" is exactly "ERR_LIMIT_EXCEEDED" and whose
// "message" is a text that is not blank; the message as sent. None for anything else.
std::optional<std::string> quota_exceeded_message(std::string_view body);

}  // namespace corvalen
