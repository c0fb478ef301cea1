// The stand-in's AI proxy, POST /api/ai/chat/completions, answering as the cloud's proxy does:
// the bearer token checked as on every path, the account's monthly allowance enforced (its
// identity's energy_quota: -1 none, 0 no AI at all, n calls a calendar month; 403
// ERR_LIMIT_EXCEEDED once spent; each answered call counts one), and the answer taken, in this
// order, from the scripts that tests and demos install, an OpenAI-compatible upstream when one is
// configured, or the built-in offline model. Every request is appended to a log that only the CLI
// prints; it never holds a token or image data. Thread-safe (the state's lock guards the tables).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router.hpp"
#include "state.hpp"

namespace cloud {

// An OpenAI-compatible endpoint to forward to: its chat-completions URL ("/chat/completions" is
// appended to a base that does not end with it), the model name to add and the API key.
struct LlmUpstream {
  std::string url;
  std::string model;
  std::string api_key;
};

void add_ai_proxy_routes(Router& router, std::optional<LlmUpstream> upstream);

// One scripted answer for requests whose system prompt begins with `match` or whose "purpose"
// is `match`; answers `times` requests, after `delay_ms`. A 2xx reply is the model's message text
// (sent as JSON, or as events with `stream`) unless `raw`, when it is the whole body; any other
// status sends the reply as the body. Scripts for one match answer in the order installed.
struct AiScript {
  std::string match;
  int status = 200;
  bool stream = false;
  bool raw = false;
  std::int64_t delay_ms = 0;
  std::int64_t times = 1;
  std::string reply;
};
std::expected<void, std::string> store_ai_script(CloudState& state, const AiScript& script);

// The log, oldest first: {"at","account","system","purpose","bodyBytes","images","model","status",
// "answeredBy"} per request.
std::expected<std::vector<nlohmann::ordered_json>, std::string> ai_log_entries(CloudState& state);

// Sets the account's monthly allowance of answered calls (negative: unlimited) as an explicit
// setting: it is the identity's energy_quota, which the administrator's PATCH of
// /api/v1/matchmakers/{id}/identity writes too, and it is marked configured.
std::expected<void, std::string> set_ai_quota(CloudState& state, std::int64_t account_id, std::int64_t limit);
// The calls answered for the account in the current month.
std::int64_t ai_calls_this_month(CloudState& state, std::int64_t account_id);

}  // namespace cloud
