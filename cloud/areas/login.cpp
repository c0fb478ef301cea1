// Login of the page: a six-digit code for an e-mail address (or phone number) that the service
// writes to its outbox instead of sending, WeChat QR scenes confirmed through `qr-scan`, and the
// token refresh. Error bodies carry the code as both "code" and "error", as the page reads either.
#include <chrono>

#include <fmt/format.h>

#include "areas/areas.hpp"
#include "jwt.hpp"
#include "login.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kCodeTtlSeconds = 600;
constexpr std::int64_t kResendSeconds = 60;
constexpr std::int64_t kSceneTtlSeconds = 600;
constexpr std::int64_t kMinPollIntervalMs = 500;
constexpr std::int64_t kTokenTtlSeconds = 7 * 24 * 3600;

Reply fail(int status, std::string_view code, std::string_view message) {
  Reply r = Reply::error(status, code, message);
  r.body["error"] = code;
  return r;
}

std::string text_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string six_digits() {
  auto bytes = corvalen::crypto::random_bytes(4);
  std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  return fmt::format("{:06}", v % 1'000'000);
}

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

Reply send_code(Call& call) {
  auto req = addressed(call);
  if (!req) return req.error();
  const nlohmann::json* body = &req->body;
  const std::string& channel = req->channel;
  const std::string* target = &req->target;
  std::string purpose = text_of(*body, "purpose");
  if (purpose.empty()) purpose = "login";

  std::int64_t now = now_seconds();
  auto result = call.state.with_db([&](Connection& conn) -> std::expected<std::optional<std::int64_t>, std::string> {
    auto last = conn.query_int("SELECT MAX(created_at) FROM login_codes WHERE channel = ? AND target = ?", channel, *target);
    if (!last) return std::unexpected(last.error());
    if (*last && now - **last < kResendSeconds) return std::optional<std::int64_t>(kResendSeconds - (now - **last));
    std::string code = six_digits();
    if (auto r = conn.execute(
            "INSERT INTO login_codes (channel, target, code, purpose, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)",
            channel, *target, code, purpose, now, now + kCodeTtlSeconds);
        !r)
      return std::unexpected(r.error());
    if (auto r = conn.execute("INSERT INTO outbox (channel, target, code, at) VALUES (?, ?, ?, ?)", channel, *target,
                              code, now_text());
        !r)
      return std::unexpected(r.error());
    return std::optional<std::int64_t>();
  });
  if (!result) return fail(500, "INTERNAL", result.error());
  if (*result) {
    Reply r = fail(429, "RATE_LIMITED", "a code was sent less than a minute ago");
    r.body["retry_after"] = **result;
    return r;
  }
  return Reply::ok({{"success", true}, {"expires_in", kCodeTtlSeconds}});
}

nlohmann::ordered_json login_reply(CloudState& state, const Account& a, std::string_view status) {
  nlohmann::ordered_json user = user_record(state, a);
  return {{"verified", true},
          {"status", status},
          {"token", sign_token(state.jwt_secret(), a, kTokenTtlSeconds)},
          {"user", user},
          {"user_id", a.user_id}};
}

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
  if (!account) return Reply::ok({{"verified", true}, {"status", "NEW_USER"}});
  if (account->status != "active") return fail(403, "ACCOUNT_DISABLED", "account is not active");
  return Reply::ok(login_reply(call.state, *account, "LOGIN_SUCCESS"));
}

Reply create_scene(Call& call) {
  auto body = call.json_body();
  std::string device_id = body && body->is_object() ? text_of(*body, "device_id") : std::string();
  std::string scene = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(16));
  auto image = qr_svg_data_url("https://open.weixin.qq.com/connect/confirm?scene=" + scene);
  if (!image) return fail(500, "INTERNAL", image.error());
  auto r = call.state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO qr_scenes (scene, purpose, device_id, created_at, expires_at) VALUES (?, 'login', ?, ?, ?)", scene,
        device_id, now_text(), now_seconds() + kSceneTtlSeconds);
  });
  if (!r) return fail(500, "INTERNAL", r.error());
  return Reply::ok({{"qr_url", *image}, {"scene_str", scene}, {"expires_in", kSceneTtlSeconds}});
}

Reply scene_status(Call& call) {
  std::string scene = call.capture(1);
  struct Scene {
    bool found = false;
    bool too_fast = false;
    bool expired = false;
    bool invitation_scanned = false;
    std::optional<std::int64_t> account_id;
  };
  auto s = call.state.with_db([&](Connection& conn) -> std::expected<Scene, std::string> {
    auto st = conn.prepare(
        "SELECT expires_at, account_id, consumed, last_poll_ms, purpose = 'invitation' AND scanned_at IS NOT NULL "
        "FROM qr_scenes WHERE scene = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(scene);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    Scene out;
    if (!*row) return out;
    out.found = true;
    std::int64_t now = now_ms();
    std::int64_t last = st->get_opt_int(3).value_or(0);
    out.expired = st->get_int(0) <= now_seconds() || st->get_int(2) != 0;
    out.account_id = st->get_opt_int(1);
    out.invitation_scanned = st->get_int(4) != 0;
    st->reset();
    if (now - last < kMinPollIntervalMs) {
      out.too_fast = true;
      return out;
    }
    if (auto r = conn.execute("UPDATE qr_scenes SET last_poll_ms = ? WHERE scene = ?", now, scene); !r)
      return std::unexpected(r.error());
    // A scene hands out its token once: a later poll of the same scene finds it used up.
    if (!out.expired && out.account_id) {
      if (auto r = conn.execute("UPDATE qr_scenes SET consumed = 1 WHERE scene = ?", scene); !r)
        return std::unexpected(r.error());
    }
    return out;
  });
  if (!s) return fail(500, "INTERNAL", s.error());
  if (!s->found) return fail(404, "NOT_FOUND", "no such QR scene");
  if (s->too_fast) return fail(429, "RATE_LIMITED", "polled too fast");
  if (s->expired) return Reply::ok({{"status", "EXPIRED"}});
  // An invitation's scan carries no login: the page registers with the scene afterwards, which
  // spends it.
  if (s->invitation_scanned) return Reply::ok({{"status", "SUCCESS"}, {"scene_str", scene}});
  if (!s->account_id) return Reply::ok({{"status", "WAITING"}});
  auto account = call.state.find_account(*s->account_id);
  if (!account) return Reply::ok({{"status", "EXPIRED"}});
  if (account->status != "active") return fail(403, "ACCOUNT_DISABLED", "account is not active");
  auto reply = login_reply(call.state, *account, "SUCCESS");
  reply.erase("verified");
  return Reply::ok(reply);
}

}  // namespace

void add_login_routes(Router& router) {
  router.post("/api/v1/auth/verification-code", Access::Public, send_code);
  router.post("/api/v1/auth/verify", Access::Public, verify_code);
  router.post("/api/v1/auth/wechat-qr", Access::Public, create_scene);
  router.get(R"(/api/v1/auth/wechat-qr/status/([0-9a-zA-Z_-]+))", Access::Public, scene_status);
  router.post("/api/v1/auth/refresh", Access::Account, [](Call& call) {
    return Reply::ok({{"token", sign_token(call.state.jwt_secret(), call.me(), kTokenTtlSeconds)},
                      {"user", user_record(call.state, call.me())}});
  });
}

}  // namespace cloud
