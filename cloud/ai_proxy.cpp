/*
 * Answers the chat-completions POST route and logs its requests. The handler hands over to
 * answer(), which builds the log entry and then stops at the first step that settles the response:
 * injected fault, login, monthly allowance, body shape, stored script, upstream, built-in model.
 * Each return from it runs finish, which must come after the response status is set, since the log
 * row and the usage count both depend on that status. Scripts, quotas, usage and log are tables
 * reached through with_db, so the functions at the end work on the same state as the route.
 */
#include "ai_proxy.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "ai_model.hpp"
#include "request_waits.hpp"
#include "utils/http_client.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;
using nlohmann::json;
using nlohmann::ordered_json;
namespace text = corvalen::text;

constexpr const char* kPath = "/api/ai/chat/completions";
constexpr std::size_t kOpeningChars = 40;
constexpr std::chrono::seconds kUpstreamLimit{300};
constexpr std::size_t kMaxStreamPieces = 40;
constexpr std::chrono::milliseconds kStreamPause{20};

// What the log keeps of one request: nothing that could let a reader act as the user or see
// the pictures.
struct LogEntry {
  // Empty until authentication succeeds, so faults and refused logins are logged without an
  // account and count against nobody.
  std::optional<std::int64_t> account;
  std::string system_opening;
  std::optional<std::string> purpose;
  std::size_t body_bytes = 0;
  // Starts as an array so that a request without pictures is stored as "[]" and not as "null".
  ordered_json images = ordered_json::array();
  std::optional<std::string> model;
  int status = 0;
  std::string answered_by;
};

std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts whatever the parser returned: a body that is not an object still gives an entry, holding
// only its size.
LogEntry entry_for(const json& body, std::size_t body_bytes) {
  LogEntry e;
  e.body_bytes = body_bytes;
  if (!body.is_object()) return e;
  e.system_opening = std::string(text::first_chars(system_prompt_of(body), kOpeningChars));
  e.purpose = text_member(body, "purpose");
  e.model = text_member(body, "model");
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (const auto& m : *messages) {
      auto content = m.is_object() ? m.find("content") : m.end();
      if (!m.is_object() || content == m.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object() || part.value("type", "") != "image_url") continue;
        std::string url;
        if (auto image = part.find("image_url"); image != part.end() && image->is_object())
          url = image->value("url", "");
        auto picture = data_url_picture(url);
        // An image part gets its entry even when its URL holds no readable picture; the three
        // values then stay null, so the number of entries still tells how many image parts were
        // sent.
        ordered_json facts{{"mediaType", nullptr}, {"width", nullptr}, {"height", nullptr}};
        if (picture) {
          facts["mediaType"] = picture->media_type;
          if (picture->width) facts["width"] = *picture->width;
          if (picture->height) facts["height"] = *picture->height;
        }
        e.images.push_back(std::move(facts));
      }
    }
  }
  return e;
}

// The result is dropped on purpose: a failed insert must not change a response that is already
// set.
void append_log(CloudState& state, const LogEntry& e) {
  (void)state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO ai_log (at, account_id, system_opening, purpose, body_bytes, images, model, status, answered_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        now_text(), e.account, e.system_opening, e.purpose, static_cast<std::int64_t>(e.body_bytes), e.images.dump(),
        e.model, static_cast<std::int64_t>(e.status), e.answered_by);
  });
}

// Both the writer and the reader of ai_usage take their month key from here, so they agree on it.
// Nothing resets a count; a new month simply has no row yet.
std::string current_month() { return now_text().substr(0, 7); }

// The first answered call of a month inserts 1 and later ones add 1 in the same statement, so no
// earlier read is needed. This relies on (account_id, month) being unique in ai_usage.
void count_answered_call(CloudState& state, std::int64_t account_id) {
  (void)state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO ai_usage (account_id, month, calls) VALUES (?, ?, 1) "
        "ON CONFLICT(account_id, month) DO UPDATE SET calls = calls + 1",
        account_id, current_month());
  });
}

bool allowance_spent(CloudState& state, std::int64_t account_id) {
  std::int64_t limit = state.with_db([&](Connection& conn) {
    return conn.query_int("SELECT energy_quota FROM account_profiles WHERE account_id = ?", account_id)
        .value_or(std::nullopt)
        .value_or(-1);
  });
  // With a limit of 3, calls are let through at counts 0, 1 and 2 and refused at 3. A limit of 0
  // refuses the first call, and a negative one, also used when no quota is stored, skips the
  // count.
  return limit >= 0 && ai_calls_this_month(state, account_id) >= limit;
}

std::optional<AiScript> take_script(CloudState& state, const std::string& system,
                                    const std::optional<std::string>& purpose) {
  // Choosing the script and using up one of its answers happen in one with_db call, so two
  // requests at once cannot both take the last answer.
  return state.with_db([&](Connection& conn) -> std::optional<AiScript> {
    std::optional<std::pair<std::int64_t, AiScript>> chosen;
    {
      // The inner block ends this statement's life before the UPDATE and DELETE below change the
      // table it reads.
      auto st = conn.prepare(
          "SELECT id, match_text, status, stream, raw, delay_ms, remaining, reply FROM ai_scripts "
          "WHERE remaining > 0 ORDER BY id");
      if (!st) return std::nullopt;
      (void)for_each_row(*st, [&](corvalen::db::Statement& row) {
        // Later rows are still visited but ignored, so the matching script with the lowest id
        // wins.
        if (chosen) return;
        std::string match = row.get_text(1);
        if (!system.starts_with(match) && purpose != match) return;
        chosen.emplace(row.get_int(0), AiScript{match, static_cast<int>(row.get_int(2)), row.get_int(3) != 0,
                                                row.get_int(4) != 0, row.get_int(5), row.get_int(6), row.get_text(7)});
      });
    }
    if (!chosen) return std::nullopt;
    (void)conn.execute("UPDATE ai_scripts SET remaining = remaining - 1 WHERE id = ?", chosen->first);
    (void)conn.execute("DELETE FROM ai_scripts WHERE remaining <= 0");
    // The row is already counted down, and deleted if this was its last use; the copy still
    // carries the count from before.
    return chosen->second;
  });
}

void send_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

// A model message as one chat-completion object, or as event lines ending with "[DONE]".
void send_content(httplib::Response& res, const std::string& content, bool stream) {
  if (!stream) {
    ordered_json reply{
        {"object", "chat.completion"},
        {"choices",
         ordered_json::array({{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", content}}},
                               {"finish_reason", "stop"}}})}};
    return send_json(res, 200, reply.dump());
  }
  // The provider below runs after the handler has returned, so the events and the position are
  // shared objects it owns, and nothing in it refers to `content`.
  auto events = std::make_shared<std::vector<std::string>>();
  std::size_t chars = text::char_count(content);
  // Rounds up so that the text fits in 40 pieces: 100 characters give (100 + 39) / 40 = 3 per
  // piece and 34 pieces, 10 characters give 1 and 10 pieces. Empty text would give 0, which max
  // raises to 1.
  std::size_t per_piece = std::max<std::size_t>(1, (chars + kMaxStreamPieces - 1) / kMaxStreamPieces);
  std::string_view rest = content;
  // The body runs once even for empty text, so the client gets one empty piece before "[DONE]".
  do {
    std::string_view piece = text::first_chars(rest, per_piece);
    rest.remove_prefix(piece.size());
    ordered_json chunk{{"object", "chat.completion.chunk"},
                       {"choices", ordered_json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}};
    events->push_back("data: " + chunk.dump() + "\n\n");
  } while (!rest.empty());
  events->push_back("data: [DONE]\n\n");
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto next = std::make_shared<std::size_t>(0);
  res.set_chunked_content_provider("text/event-stream", [events, next](size_t, httplib::DataSink& sink) {
    if (*next >= events->size()) {
      sink.done();
      return true;
    }
    // The first event goes out at once and each later one waits. At most 40 pieces plus "[DONE]"
    // make 40 pauses, 800 ms in all.
    if (*next > 0) wait_in_request(kStreamPause);
    const std::string& e = (*events)[(*next)++];
    return sink.write(e.data(), e.size());
  });
}

// Trailing slashes go first, so "/v1/" becomes "/v1/chat/completions" and a URL already ending in
// "/chat/completions/" is not extended twice.
std::string upstream_endpoint(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.ends_with("/chat/completions") ? base : base + "/chat/completions";
}

// The request as the upstream should see it: the model added, the proxy's own "purpose" left out.
void forward(const LlmUpstream& upstream, json body, httplib::Response& res) {
  static corvalen::http::Client client;
  // `body` is this function's own copy and must be an object, which answer() has checked. The log
  // entry was made earlier, so it keeps the purpose and the model the client sent.
  body.erase("purpose");
  if (!upstream.model.empty()) body["model"] = upstream.model;
  corvalen::http::Request request{"POST", upstream_endpoint(upstream.url), {{"Content-Type", "application/json"}},
                                  body.dump(), kUpstreamLimit};
  // The headers are built afresh, so the client's own login token is not passed on; without a key
  // there is no Authorization header.
  if (!upstream.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + upstream.api_key);
  auto answer = client.send(request);
  if (!answer) {
    return send_json(res, 502, Reply::error(502, "UPSTREAM_UNREACHABLE", answer.error().message).body.dump());
  }
  // Upstream errors pass through with their own status and body. The whole answer has been read by
  // now, so even an event stream reaches the client from one stored body.
  res.status = static_cast<int>(answer->status);
  res.set_content(answer->body, answer->header("content-type").value_or("application/json"));
}

void answer(CloudState& state, const std::optional<LlmUpstream>& upstream, const httplib::Request& req,
            httplib::Response& res) {
  json body = corvalen::json_text::parse_or_discarded(req.body);
  LogEntry entry = entry_for(body, req.body.size());
  auto finish = [&](std::string answered_by) {
    entry.status = res.status;
    entry.answered_by = std::move(answered_by);
    append_log(state, entry);
    // Only a 2xx status for a known account uses up allowance. A streamed answer is counted here
    // before its first event is sent.
    if (entry.account && res.status >= 200 && res.status < 300) count_answered_call(state, *entry.account);
  };

  // Faults come before the login check, so they also hit requests without a valid token. One with
  // a delay but no status only slows the request, which then goes on as usual.
  if (auto fault = take_fault(state, req.path)) {
    if (fault->delay_ms > 0) wait_in_request(std::chrono::milliseconds(fault->delay_ms));
    if (fault->status > 0) {
      send_json(res, fault->status, fault->body.value_or(R"({"code":"FAULT","message":"injected fault"})"));
      return finish("fault");
    }
  }
  auto account = authenticate(req, state);
  if (!account) {
    send_json(res, account.error().status, account.error().body.dump());
    return finish("refused");
  }
  entry.account = account->id;
  // Checked before take_script, so a refused request does not use up a scripted answer; the body
  // check below has the same effect.
  if (allowance_spent(state, account->id)) {
    send_json(res, 403, R"({"error":"ERR_LIMIT_EXCEEDED","message":"本月额度已用完"})");
    return finish("quota");
  }
  if (!body.is_object()) {
    send_json(res, 400, Reply::error(400, "BAD_REQUEST", "body must be a JSON object").body.dump());
    return finish("refused");
  }

  if (auto script = take_script(state, system_prompt_of(body), text_member(body, "purpose"))) {
    if (script->delay_ms > 0) wait_in_request(std::chrono::milliseconds(script->delay_ms));
    bool ok = script->status >= 200 && script->status < 300;
    if (ok && !script->raw) {
      auto stream = body.find("stream");
      // The client's wish counts only as the JSON value true; 1 or "true" does not turn streaming
      // on.
      send_content(res, script->reply, script->stream || (stream != body.end() && *stream == true));
    } else {
      // For a raw or non-2xx script, `stream` only picks the content type, and the client's own
      // "stream" member is ignored.
      res.status = script->status;
      res.set_content(script->reply, script->stream ? "text/event-stream" : "application/json");
    }
    return finish("script");
  }
  if (upstream) {
    forward(*upstream, body, res);
    return finish("upstream");
  }
  auto reply = builtin_model_reply(body);
  send_content(res, reply.content, reply.stream);
  finish("model");
}

}  // namespace

void add_ai_proxy_routes(Router& router, std::optional<LlmUpstream> upstream) {
  CloudState& state = router.state();
  // Registered on the server itself, so answer() does the authentication and can log refusals too.
  // The handler keeps a reference to the state, which must outlive the server's use of it.
  router.server().Post(kPath, [&state, upstream = std::move(upstream)](const httplib::Request& req,
                                                                        httplib::Response& res) {
    answer(state, upstream, req, res);
  });
}

std::expected<void, std::string> store_ai_script(CloudState& state, const AiScript& s) {
  // take_script selects only rows with answers remaining, so a script stored with 0 would never be
  // used.
  if (s.times < 1) return std::unexpected("--times must be at least 1");
  return state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO ai_scripts (match_text, status, stream, raw, delay_ms, remaining, reply) VALUES (?, ?, ?, ?, ?, ?, ?)",
        s.match, static_cast<std::int64_t>(s.status), static_cast<std::int64_t>(s.stream),
        static_cast<std::int64_t>(s.raw), s.delay_ms, s.times, s.reply);
  });
}

std::expected<std::vector<ordered_json>, std::string> ai_log_entries(CloudState& state) {
  return state.with_db([&](Connection& conn) -> std::expected<std::vector<ordered_json>, std::string> {
    auto st = conn.prepare(
        "SELECT at, account_id, system_opening, purpose, body_bytes, images, model, status, answered_by "
        "FROM ai_log ORDER BY id");
    if (!st) return std::unexpected(st.error());
    std::vector<ordered_json> out;
    // A failure while reading returns the error and drops the rows gathered so far, so a caller
    // never takes a partial log for the whole one.
    auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
      auto account = row.get_opt_int(1);
      out.push_back({{"at", row.get_text(0)},
                     {"account", account ? ordered_json(*account) : ordered_json(nullptr)},
                     {"system", row.get_text(2)},
                     {"purpose", nullable_text(row, 3)},
                     {"bodyBytes", row.get_int(4)},
                     {"images", corvalen::json_text::parse_ordered_or_discarded(row.get_text(5))},
                     {"model", nullable_text(row, 6)},
                     {"status", row.get_int(7)},
                     {"answeredBy", row.get_text(8)}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

std::expected<void, std::string> set_ai_quota(CloudState& state, std::int64_t account_id, std::int64_t limit) {
  // Checked first because the upsert below would otherwise try to create a profile row for an
  // unknown account. On an existing row it changes only the two quota columns.
  if (!state.find_account(account_id)) return std::unexpected("no account " + std::to_string(account_id));
  return state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO account_profiles (account_id, energy_quota, energy_quota_configured) VALUES (?, ?, 1) "
        "ON CONFLICT(account_id) DO UPDATE SET energy_quota = excluded.energy_quota, energy_quota_configured = 1",
        account_id, limit < 0 ? std::int64_t{-1} : limit);
  });
}

std::int64_t ai_calls_this_month(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) {
    return conn.query_int("SELECT calls FROM ai_usage WHERE account_id = ? AND month = ?", account_id, current_month())
        .value_or(std::nullopt)
        .value_or(0);
  });
}

}  // namespace cloud
