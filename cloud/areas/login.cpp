// Login of the page: a six-digit code for an e-mail address (or phone number) that the service
// writes to its outbox instead of sending, WeChat QR scenes confirmed through `qr-scan` with each
// scene's own event stream, and the token refresh. Error bodies carry the code as both "code" and "error", as the page reads either.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "areas/areas.hpp"
#include "jwt.hpp"
#include "login.hpp"
#include "request_waits.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// Reported to the page as expires_in and not passed to issue_login_code, so changing this constant
// alone changes only what the page is told.
constexpr std::int64_t kCodeTtlSeconds = 600;
constexpr std::int64_t kSceneTtlSeconds = 600;
// Measured between accepted polls of the same scene, through the last_poll_ms column.
constexpr std::int64_t kMinPollIntervalMs = 500;
constexpr std::int64_t kTokenTtlSeconds = 7 * 24 * 3600;
constexpr auto kScenePoll = std::chrono::milliseconds(300);
constexpr auto kSceneKeepAlive = std::chrono::seconds(15);

// Error replies of the login routes are built here, and callers may add fields to the body
// afterwards, as send_code does with retry_after and verify_code with verified.
Reply fail(int status, std::string_view code, std::string_view message) {
  Reply r = Reply::error(status, code, message);
  r.body["error"] = code;
  return r;
}

// A missing key and a value that is not a string both give empty text, so a malformed field falls
// into the caller's ordinary check instead of throwing.
std::string text_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Wall-clock time, because the value is stored in last_poll_ms and compared in later requests; a
// steady clock's readings mean nothing after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// target holds what normal_login_target returned, not the text as sent, so send_code and
// verify_code look up a code under the same form of the address.
struct Addressed {
  nlohmann::json body;
  std::string channel;
  std::string target;
};

// The request's body with its checked channel and target, or the error reply.
std::expected<Addressed, Reply> addressed(const Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return std::unexpected(fail(400, "INVALID_TARGET", "body must be a JSON object"));
  std::string channel = text_of(*body, "channel");
  if (channel != "email" && channel != "sms")
    return std::unexpected(fail(400, "INVALID_CHANNEL", "channel must be email or sms"));
  auto target = normal_login_target(channel, text_of(*body, "target"));
  if (!target) return std::unexpected(fail(400, "INVALID_TARGET", "target is not a valid address for the channel"));
  return Addressed{std::move(*body), channel, *target};
}

// Answers with one of three outcomes of issue_login_code: an error becomes 500, a contained number
// means no new code yet and is passed on as retry_after, and an empty optional means the code was
// issued.
Reply send_code(Call& call) {
  auto req = addressed(call);
  if (!req) return req.error();
  const nlohmann::json* body = &req->body;
  const std::string& channel = req->channel;
  const std::string* target = &req->target;
  std::string purpose = text_of(*body, "purpose");
  if (purpose.empty()) purpose = "login";

  auto result = issue_login_code(call.state, channel, *target, purpose);
  if (!result) return fail(500, "INTERNAL", result.error());
  if (*result) {
    Reply r = fail(429, "RATE_LIMITED", "a code was sent less than a minute ago");
    r.body["retry_after"] = **result;
    return r;
  }
  return Reply::ok({{"success", true}, {"expires_in", kCodeTtlSeconds}});
}

// Shared by the code login and the QR login, which differ in the status text. It signs a token for
// whatever account it gets, so both callers first refuse an account that is not active.
nlohmann::ordered_json login_reply(CloudState& state, const Account& a, std::string_view status) {
  nlohmann::ordered_json user = user_record(state, a);
  return {{"verified", true},
          {"status", status},
          {"token", sign_token(state.jwt_secret(), a, kTokenTtlSeconds)},
          {"user", user},
          {"user_id", a.user_id}};
}

// The code is checked before the account is looked up, so whether an address has an account shows
// only to a caller who gave the right code.
Reply verify_code(Call& call) {
  auto req = addressed(call);
  if (!req) return req.error();
  const std::string& channel = req->channel;
  const std::string* target = &req->target;
  std::string code = text_of(req->body, "code");

  auto outcome = check_login_code(call.state, channel, *target, code);
  if (!outcome) return fail(500, "INTERNAL", outcome.error());
  if (*outcome == CodeCheck::None) return fail(400, "CODE_NOT_FOUND", "no valid code for this target; request a new one");
  if (*outcome == CodeCheck::Wrong) {
    Reply r = fail(400, "INVALID_CODE", "the code does not match");
    r.body["verified"] = false;
    return r;
  }
  auto account = account_for_target(call.state, channel, *target);
  // A correct code without an account is still a success, but the reply has no token or user.
  if (!account) return Reply::ok({{"verified", true}, {"status", "NEW_USER"}});
  if (account->status != "active") return fail(403, "ACCOUNT_DISABLED", "account is not active");
  return Reply::ok(login_reply(call.state, *account, "LOGIN_SUCCESS"));
}

Reply create_scene(Call& call) {
  auto body = call.json_body();
  // The body is optional here: without a JSON object or a device_id the scene is stored with an
  // empty device.
  std::string device_id = body && body->is_object() ? text_of(*body, "device_id") : std::string();
  // 16 random bytes become 32 hex characters, which fit the character set that the status and
  // stream routes accept in their paths.
  std::string scene = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(16));
  // The image is made before the insert, so a failure here leaves no scene row behind.
  auto image = qr_svg_data_url("https://open.weixin.qq.com/connect/confirm?scene=" + scene);
  if (!image) return fail(500, "INTERNAL", image.error());
  auto r = call.state.with_db([&](Connection& conn) {
    // expires_at is a number of seconds, unlike created_at, because the polls compare it with
    // now_seconds(). A scene made at second 1000 gets 1600 and counts as expired from 1600 on, as
    // the comparison is <=.
    return conn.execute(
        "INSERT INTO qr_scenes (scene, purpose, device_id, created_at, expires_at) VALUES (?, 'login', ?, ?, ?)", scene,
        device_id, now_text(), now_seconds() + kSceneTtlSeconds);
  });
  if (!r) return fail(500, "INTERNAL", r.error());
  return Reply::ok({{"qr_url", *image}, {"scene_str", scene}, {"expires_in", kSceneTtlSeconds}});
}

// One with_db call reads the scene, applies the poll limit and spends a confirmed login scene; the
// reply is then chosen from that snapshot. The order of the checks below decides which status wins
// when several apply.
Reply scene_status(Call& call) {
  std::string scene = call.capture(1);
  struct Scene {
    bool found = false;
    bool too_fast = false;
    bool expired = false;
    bool scanned = false;
    std::string purpose;
    std::string unbind_target;
    std::optional<std::int64_t> account_id;
  };
  auto s = call.state.with_db([&](Connection& conn) -> std::expected<Scene, std::string> {
    auto st = conn.prepare(
        "SELECT expires_at, account_id, consumed, last_poll_ms, scanned_at IS NOT NULL, purpose, "
        "COALESCE(unbind_target, '') FROM qr_scenes WHERE scene = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(scene);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    Scene out;
    if (!*row) return out;
    out.found = true;
    std::int64_t now = now_ms();
    // A scene that was never polled has no last_poll_ms and counts as 0, so its first poll always
    // passes the limit.
    std::int64_t last = st->get_opt_int(3).value_or(0);
    // A consumed scene reads as expired. The flag is taken before the update below, so the poll
    // that spends a login scene still sees false and gets the token, while the next one gets
    // EXPIRED.
    out.expired = st->get_int(0) <= now_seconds() || st->get_int(2) != 0;
    out.account_id = st->get_opt_int(1);
    out.scanned = st->get_int(4) != 0;
    out.purpose = st->get_text(5);
    out.unbind_target = st->get_text(6);
    // The row's values are already copied into out, so the read can end before the updates run on
    // the same connection.
    st->reset();
    // A refused poll returns before last_poll_ms is written, so the wait runs from the last
    // accepted one. After a poll at 1000 ms, one at 1400 is refused and one at 1500 passes.
    if (now - last < kMinPollIntervalMs) {
      out.too_fast = true;
      return out;
    }
    if (auto r = conn.execute("UPDATE qr_scenes SET last_poll_ms = ? WHERE scene = ?", now, scene); !r)
      return std::unexpected(r.error());
    // A login scene hands out its token once: a later poll of the same scene finds it used up. An
    // unbinding scene is spent by the unbinding it confirms, not by its polls.
    if (!out.expired && out.account_id && out.purpose == "login") {
      if (auto r = conn.execute("UPDATE qr_scenes SET consumed = 1 WHERE scene = ?", scene); !r)
        return std::unexpected(r.error());
    }
    return out;
  });
  if (!s) return fail(500, "INTERNAL", s.error());
  if (!s->found) return fail(404, "NOT_FOUND", "no such QR scene");
  if (s->too_fast) return fail(429, "RATE_LIMITED", "polled too fast");
  // Expiry is tested before the scan, so even a scanned scene answers EXPIRED once its time is
  // over.
  if (s->expired) return Reply::ok({{"status", "EXPIRED"}});
  if (!s->scanned) return Reply::ok({{"status", "WAITING"}});
  // An invitation's scan carries no login: the page registers with the scene afterwards, which
  // spends it.
  if (s->purpose == "invitation") return Reply::ok({{"status", "SUCCESS"}, {"scene_str", scene}});
  if (s->purpose == "bind") return Reply::ok({{"status", "SUCCESS"}, {"bound", true}});
  if (s->purpose == "unbind")
    return Reply::ok({{"status", "SUCCESS"}, {"unbind_confirmed", true}, {"unbind_target", s->unbind_target}});
  // Scanned but not yet tied to an account: the page is told to go on polling.
  if (!s->account_id) return Reply::ok({{"status", "WAITING"}});
  auto account = call.state.find_account(*s->account_id);
  if (!account) return Reply::ok({{"status", "EXPIRED"}});
  if (account->status != "active") return fail(403, "ACCOUNT_DISABLED", "account is not active");
  auto reply = login_reply(call.state, *account, "SUCCESS");
  reply.erase("verified");
  return Reply::ok(reply);
}

// The scene's own event stream: one "qr_scan" event {scene_str, purpose, status "SUCCESS"} once it
// is scanned, or {…, status "EXPIRED"} once it runs out unscanned; the stream ends after either.
// The scene text is the stream's only credential, as it is the status poll's.
struct SceneState {
  bool found = false;
  bool scanned = false;
  bool expired = false;
  std::string purpose;
};

// Only reads: unlike the status poll it neither touches last_poll_ms nor consumes the scene, so an
// open stream does not disturb the page's polls. A failed query gives the same found = false as a
// missing row.
SceneState scene_state(CloudState& state, const std::string& scene) {
  return state.with_db([&](Connection& conn) {
    SceneState out;
    auto st = conn.prepare("SELECT scanned_at IS NOT NULL, expires_at <= ?, purpose FROM qr_scenes WHERE scene = ?");
    if (!st) return out;
    st->bind_all(now_seconds(), scene);
    auto row = st->step();
    if (!row || !*row) return out;
    return SceneState{true, st->get_int(0) != 0, st->get_int(1) != 0, st->get_text(2)};
  });
}

void scene_stream(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  const std::string scene = req.matches[1];
  // Checked before the stream starts, since the status code can no longer change once the response
  // headers are out.
  if (!scene_state(state, scene).found) {
    res.status = 404;
    res.set_content(fail(404, "NOT_FOUND", "no such QR scene").body.dump(), "application/json");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  // The provider is called again and again for one response, so the flag that the greeting was
  // sent must live outside a single call.
  auto opened = std::make_shared<bool>(false);
  // The provider runs after scene_stream has returned, so scene is captured by value, and state by
  // reference must outlive the stream. Returning true asks for another call unless sink.done() was
  // called; false ends the connection.
  res.set_chunked_content_provider("text/event-stream", [&state, scene, opened](size_t, httplib::DataSink& sink) {
    if (!*opened) {
      *opened = true;
      static constexpr std::string_view kHello = ": connected\n\n";
      return sink.write(kHello.data(), kHello.size());
    }
    auto waited = std::chrono::steady_clock::duration::zero();
    for (;;) {
      SceneState now = scene_state(state, scene);
      // A scan takes precedence over expiry here: a scene scanned in time reports SUCCESS even if
      // its time has run out since. A row that has vanished reports EXPIRED.
      if (now.scanned || now.expired || !now.found) {
        nlohmann::ordered_json data = {{"scene_str", scene},
                                       {"purpose", page_scene_purpose(now.purpose)},
                                       {"status", now.scanned ? "SUCCESS" : "EXPIRED"}};
        std::string msg = fmt::format("event: qr_scan\ndata: {}\n\n", data.dump());
        sink.write(msg.data(), msg.size());
        sink.done();
        return true;
      }
      // Without this test a page that has left would keep the request occupied until the next
      // keep-alive write.
      if (!sink.is_writable()) return false;
      // With 300 ms waits this is reached after 50 rounds. Returning here is no end of the stream:
      // the next call starts again with waited at zero.
      if (waited >= kSceneKeepAlive) {
        static constexpr std::string_view kPing = ": keep-alive\n\n";
        return sink.write(kPing.data(), kPing.size());
      }
      if (!wait_in_request(kScenePoll)) return false;  // the stand-in is stopping
      waited += kScenePoll;
    }
  });
}

}  // namespace

void add_login_routes(Router& router) {
  router.post("/api/v1/auth/verification-code", Access::Public, send_code);
  router.post("/api/v1/auth/verify", Access::Public, verify_code);
  router.post("/api/v1/auth/wechat-qr", Access::Public, create_scene);
  router.get(R"(/api/v1/auth/wechat-qr/status/([0-9a-zA-Z_-]+))", Access::Public, scene_status);
  CloudState& state = router.state();
  // Registered on the server directly, because the stream needs the raw response for its chunked
  // provider, which a handler returning a Reply does not get.
  router.server().Get(R"(/api/v1/notifications/sse/scene/([0-9a-zA-Z_-]+))",
                      [&state](const httplib::Request& req, httplib::Response& res) { scene_stream(state, req, res); });
  // A new token of full length is signed for the account of the calling one, so a page that
  // refreshes in time stays logged in without a new code or scan.
  router.post("/api/v1/auth/refresh", Access::Account, [](Call& call) {
    return Reply::ok({{"token", sign_token(call.state.jwt_secret(), call.me(), kTokenTtlSeconds)},
                      {"user", user_record(call.state, call.me())}});
  });
}

}  // namespace cloud
