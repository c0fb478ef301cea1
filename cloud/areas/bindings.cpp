// The ways a logged-in account signs in, as the profile page manages them: binding a phone number
// or an e-mail address with the code sent to it for "bind", binding WeChat through a QR scene its
// owner scans, and unbinding a phone number or an address, confirmed by the account's WeChat when
// one is bound, else by a code sent to the value being removed. The last way in is never removed,
// and a value another account signs in with is never taken over.
#include "areas/areas.hpp"

#include "login.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kSceneTtlSeconds = 600;

// The two kinds the page binds with a code, with the channel their values are stored under.
struct Kind {
  const char* name;     // "phone", "email": the path's and the body's word
  const char* channel;  // "sms", "email"
};
constexpr Kind kPhone{"phone", "sms"};
constexpr Kind kEmail{"email", "email"};

Reply fail(int status, std::string_view code, std::string_view message) {
  Reply r = Reply::error(status, code, message);
  r.body["error"] = code;
  return r;
}

Reply internal(const std::string& e) { return fail(500, "INTERNAL", e); }

std::string text_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The account's values of one channel, and how many ways in it has (channels with a value).
struct Bindings {
  std::optional<std::string> value;
  std::int64_t ways = 0;
};

std::expected<Bindings, std::string> bindings_of(CloudState& state, std::int64_t account_id, const char* channel) {
  return state.with_db([&](Connection& conn) -> std::expected<Bindings, std::string> {
    auto value =
        conn.query_text("SELECT target FROM login_channels WHERE account_id = ? AND channel = ? ORDER BY rowid LIMIT 1",
                        account_id, channel);
    if (!value) return std::unexpected(value.error());
    auto ways = conn.query_int("SELECT count(DISTINCT channel) FROM login_channels WHERE account_id = ?", account_id);
    if (!ways) return std::unexpected(ways.error());
    return Bindings{*value, ways->value_or(0)};
  });
}

// "l***@agency.cn", "+86138****8000": where a code went, without showing the whole value.
std::string masked(const std::string& value) {
  if (auto at = value.find('@'); at != std::string::npos) return value.substr(0, 1) + "***" + value.substr(at);
  if (value.size() < 7) return "***";
  return value.substr(0, value.size() - 8) + "****" + value.substr(value.size() - 4);
}

Reply bind_with_code(Call& call, const Kind& kind) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return fail(400, "INVALID_TARGET", "body must be a JSON object");
  auto target = normal_login_target(kind.channel, text_of(*body, kind.name));
  if (!target) return fail(400, "INVALID_TARGET", std::string(kind.name) + " is not a valid value");
  auto check = check_login_code(call.state, kind.channel, *target, text_of(*body, "code"), "bind");
  if (!check) return internal(check.error());
  if (*check == CodeCheck::None) return fail(400, "CODE_NOT_FOUND", "no valid binding code for this value; request a new one");
  if (*check == CodeCheck::Wrong) return fail(400, "INVALID_CODE", "the code does not match");

  const std::int64_t me = call.me().id;
  auto bound = call.state.with_db([&](Connection& conn) -> std::expected<std::optional<Reply>, std::string> {
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto owner = conn.query_int("SELECT account_id FROM login_channels WHERE channel = ? AND target = ?", kind.channel,
                                *target);
    if (!owner) return std::unexpected(owner.error());
    if (*owner && **owner != me)
      return std::optional<Reply>(fail(409, "TARGET_BOUND", "another account already signs in with this value"));
    if (!*owner) {
      auto mine = conn.query_int("SELECT count(*) FROM login_channels WHERE account_id = ? AND channel = ?", me,
                                 kind.channel);
      if (!mine) return std::unexpected(mine.error());
      if (mine->value_or(0) > 0)
        return std::optional<Reply>(fail(409, "ALREADY_BOUND", "the account already has one; unbind it first"));
      if (auto r = conn.execute("INSERT INTO login_channels (channel, target, account_id) VALUES (?, ?, ?)", kind.channel,
                                *target, me);
          !r)
        return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return std::optional<Reply>();
  });
  if (!bound) return internal(bound.error());
  if (*bound) return **bound;
  return Reply::ok({{"success", true}, {"user", user_record(call.state, call.me())}});
}

// A QR scene of the account for WeChat to confirm: "bind", or "unbind" with the kind it removes.
std::expected<nlohmann::ordered_json, std::string> owned_scene(CloudState& state, std::int64_t owner,
                                                               const char* purpose,
                                                               const std::optional<std::string>& unbind_target) {
  const std::string scene = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(16));
  auto image = qr_svg_data_url("https://open.weixin.qq.com/connect/confirm?scene=" + scene);
  if (!image) return std::unexpected(image.error());
  auto r = state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO qr_scenes (scene, purpose, created_at, expires_at, owner_id, unbind_target) VALUES (?, ?, ?, ?, ?, ?)",
        scene, purpose, now_text(), now_seconds() + kSceneTtlSeconds, owner, unbind_target);
  });
  if (!r) return std::unexpected(r.error());
  return nlohmann::ordered_json{{"qr_url", *image}, {"scene_str", scene}, {"expires_in", kSceneTtlSeconds}};
}

Reply bind_wechat(Call& call) {
  auto wechat = bindings_of(call.state, call.me().id, "wechat");
  if (!wechat) return internal(wechat.error());
  if (wechat->value) return fail(409, "ALREADY_BOUND", "the account already has a WeChat bound");
  auto scene = owned_scene(call.state, call.me().id, "bind", std::nullopt);
  if (!scene) return internal(scene.error());
  return Reply::ok(*scene);
}

// Removes the account's value of the kind, unless it has become its last way in meanwhile.
Reply remove_binding(Call& call, const Kind& kind, const std::optional<std::string>& spent_scene) {
  const std::int64_t me = call.me().id;
  auto removed = call.state.with_db([&](Connection& conn) -> std::expected<std::optional<Reply>, std::string> {
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto ways = conn.query_int("SELECT count(DISTINCT channel) FROM login_channels WHERE account_id = ?", me);
    if (!ways) return std::unexpected(ways.error());
    if (ways->value_or(0) < 2) return std::optional<Reply>(fail(400, "LAST_LOGIN_METHOD", "至少保留一种登录方式"));
    if (auto r = conn.execute("DELETE FROM login_channels WHERE account_id = ? AND channel = ?", me, kind.channel); !r)
      return std::unexpected(r.error());
    if (spent_scene) {
      if (auto r = conn.execute("UPDATE qr_scenes SET consumed = 1 WHERE scene = ?", *spent_scene); !r)
        return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return std::optional<Reply>();
  });
  if (!removed) return internal(removed.error());
  if (*removed) return **removed;
  return Reply::ok({{"success", true}, {"user", user_record(call.state, call.me())}});
}

// POST /api/v1/auth/unbind-{kind}: an empty body starts the unbinding (a WeChat scene to confirm
// it, or a code sent to the value); {code, confirm: true} or {wechat_confirmed: true} ends it.
Reply unbind(Call& call, const Kind& kind) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return fail(400, "BAD_REQUEST", "body must be a JSON object");
  auto mine = bindings_of(call.state, call.me().id, kind.channel);
  if (!mine) return internal(mine.error());
  if (!mine->value) return fail(400, "NOT_BOUND", std::string("the account has no ") + kind.name + " bound");
  if (mine->ways < 2) return fail(400, "LAST_LOGIN_METHOD", "至少保留一种登录方式");

  if (flag_of(*body, "wechat_confirmed")) {
    // The page's word is not enough: a scan by the account's own WeChat of an unbinding scene for
    // this kind must stand behind it.
    auto scene = call.state.with_db([&](Connection& conn) {
      return conn.query_text(
          "SELECT scene FROM qr_scenes WHERE purpose = 'unbind' AND owner_id = ? AND unbind_target = ? "
          "AND scanned_at IS NOT NULL AND consumed = 0 AND expires_at > ? ORDER BY created_at DESC LIMIT 1",
          call.me().id, kind.name, now_seconds());
    });
    if (!scene) return internal(scene.error());
    if (!*scene) return fail(400, "WECHAT_NOT_CONFIRMED", "the unbinding was not confirmed by the account's WeChat");
    return remove_binding(call, kind, **scene);
  }
  if (flag_of(*body, "confirm")) {
    auto check = check_login_code(call.state, kind.channel, *mine->value, text_of(*body, "code"), "unbind");
    if (!check) return internal(check.error());
    if (*check == CodeCheck::None) return fail(400, "CODE_NOT_FOUND", "no valid unbinding code; start again");
    if (*check == CodeCheck::Wrong) return fail(400, "INVALID_CODE", "the code does not match");
    return remove_binding(call, kind, std::nullopt);
  }

  auto wechat = bindings_of(call.state, call.me().id, "wechat");
  if (!wechat) return internal(wechat.error());
  if (wechat->value) {
    auto scene = owned_scene(call.state, call.me().id, "unbind", std::string(kind.name));
    if (!scene) return internal(scene.error());
    (*scene)["wechat_qr"] = true;
    return Reply::ok(*scene);
  }
  auto sent = issue_login_code(call.state, kind.channel, *mine->value, "unbind");
  if (!sent) return internal(sent.error());
  if (*sent) {
    Reply r = fail(429, "RATE_LIMITED", "a code was sent less than a minute ago");
    r.body["retry_after"] = **sent;
    return r;
  }
  return Reply::ok({{"success", true}, {"sent_to", masked(*mine->value)}});
}

}  // namespace

void add_binding_routes(Router& router) {
  router.post("/api/v1/auth/bind-phone", Access::Account, [](Call& call) { return bind_with_code(call, kPhone); });
  router.post("/api/v1/auth/bind-email", Access::Account, [](Call& call) { return bind_with_code(call, kEmail); });
  router.post("/api/v1/auth/bind-wechat", Access::Account, bind_wechat);
  router.post("/api/v1/auth/unbind-phone", Access::Account, [](Call& call) { return unbind(call, kPhone); });
  router.post("/api/v1/auth/unbind-email", Access::Account, [](Call& call) { return unbind(call, kEmail); });
}

}  // namespace cloud
