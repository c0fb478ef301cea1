// The tenant's staff invitations: as the administrator manages them (creating one for a local
// placeholder row, the list with the state of the account each used invitation became, voiding one
// that nobody has taken up; only the tenant's administrator may use these paths), and as the invitee
// takes one up from its link without an account (checking it, a WeChat QR scene for it, and the
// registration with that scene or with a login code, which makes the staff account).
#include "areas/areas.hpp"

#include "jwt.hpp"
#include "login.hpp"
#include "notifications.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kInvitationLifetimeSeconds = 7 * 24 * 3600;
constexpr std::int64_t kSceneTtlSeconds = 600;
constexpr std::int64_t kTokenTtlSeconds = 7 * 24 * 3600;
constexpr const char* kDefaultName = "新红娘";

std::optional<Reply> refuse_non_admin(const Call& call, std::string_view verb) {
  if (is_admin_role(call.me().role)) return std::nullopt;
  return Reply::error(403, "FORBIDDEN", "only the tenant administrator may " + std::string(verb) + " invitations");
}

std::string rfc3339_at(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The page that opens an invitation link: the origin of the administrator's page when it is a
// loopback web page (the loopback bridge serves the same front end), else the service's own host.
std::string link_origin(const Call& call) {
  if (auto origin = call.header("Origin")) {
    for (const char* prefix : {"http://127.0.0.1:", "http://localhost:"}) {
      if (origin->starts_with(prefix) && origin->find('/', std::string_view(prefix).size()) == std::string::npos)
        return *origin;
    }
  }
  return "http://" + call.header("Host").value_or("127.0.0.1");
}

struct Invitation {
  std::int64_t tenant_id = 0;
  std::int64_t local_matchmaker_id = 0;
  std::optional<std::string> name;
  std::string status;
  std::optional<std::string> expires_at;
};

std::expected<std::optional<Invitation>, std::string> find_invitation(CloudState& state, const std::string& token) {
  return state.with_db([&](Connection& conn) -> std::expected<std::optional<Invitation>, std::string> {
    auto st = conn.prepare(
        "SELECT tenant_id, local_matchmaker_id, matchmaker_name, status, expires_at FROM invitations WHERE token = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(token);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Invitation>();
    return Invitation{st->get_int(0), st->get_int(1), st->get_opt_text(2), st->get_text(3), st->get_opt_text(4)};
  });
}

// Why an invitation can no longer be taken up, as {status, code, message for the invitee}.
struct Refusal {
  int status;
  const char* code;
  const char* message;
};

std::optional<Refusal> refusal_of(const std::optional<Invitation>& inv) {
  if (!inv) return Refusal{404, "INVITATION_NOT_FOUND", "邀请不存在，请向管理员索取新的邀请链接"};
  if (inv->status == "voided") return Refusal{410, "INVITATION_VOIDED", "邀请已作废，请向管理员索取新的邀请链接"};
  if (inv->status != "pending") return Refusal{409, "INVITATION_USED", "邀请已被使用"};
  // RFC 3339 UTC texts of one form compare as their times do.
  if (inv->expires_at && *inv->expires_at <= rfc3339_at(now_seconds()))
    return Refusal{410, "INVITATION_EXPIRED", "邀请已过期"};
  return std::nullopt;
}

Reply refuse(const Refusal& r) { return Reply::error(r.status, r.code, r.message); }

std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How the invitee proved who they are: a scanned QR scene of this invitation, or a login code for
// an e-mail address (or phone number) that no account uses yet.
struct Proof {
  std::optional<std::string> scene;
  std::string channel;
  std::string target;
};

std::expected<Proof, Reply> read_proof(CloudState& state, const nlohmann::json& body, const std::string& token) {
  if (std::string scene = text_member(body, "qr_scene_str"); !scene.empty()) {
    auto ready = state.with_db([&](Connection& conn) {
      return conn.query_int(
          "SELECT count(*) FROM qr_scenes WHERE scene = ? AND purpose = 'invitation' AND invitation_token = ? "
          "AND scanned_at IS NOT NULL AND consumed = 0 AND expires_at > ?",
          scene, token, now_seconds());
    });
    if (!ready) return std::unexpected(Reply::error(500, "INTERNAL", ready.error()));
    if (ready->value_or(0) == 0)
      return std::unexpected(Reply::error(400, "QR_NOT_CONFIRMED", "二维码尚未扫码确认或已失效，请重新扫码"));
    return Proof{scene, "", ""};
  }
  std::string channel = text_member(body, "channel");
  if (channel != "email" && channel != "sms")
    return std::unexpected(Reply::error(400, "INVALID_CHANNEL", "请用微信扫码或邮箱验证码注册"));
  auto target = normal_login_target(channel, text_member(body, "target"));
  if (!target) return std::unexpected(Reply::error(400, "INVALID_TARGET", "请输入正确的邮箱地址"));
  auto check = check_login_code(state, channel, *target, text_member(body, "verification_code"));
  if (!check) return std::unexpected(Reply::error(500, "INTERNAL", check.error()));
  if (*check == CodeCheck::None) return std::unexpected(Reply::error(400, "CODE_NOT_FOUND", "验证码已失效，请重新获取"));
  if (*check == CodeCheck::Wrong) return std::unexpected(Reply::error(400, "INVALID_CODE", "验证码错误"));
  if (account_for_target(state, channel, *target))
    return std::unexpected(Reply::error(409, "TARGET_REGISTERED", "该邮箱已注册过账号，请换一个邮箱"));
  return Proof{std::nullopt, channel, *target};
}

// The staff account an accepted invitation becomes: its id is the placeholder row's id (the
// matcherDbId the administrator's database knows it by), its parent the tenant's administrator.
// One transaction, so that of two acceptances at once one wins and the other finds it used.
std::expected<Account, Reply> make_invited_account(CloudState& state, const std::string& token, const Invitation& inv,
                                                   const Proof& proof) {
  return state.with_db([&](Connection& conn) -> std::expected<Account, Reply> {
    auto internal = [](const std::string& e) { return std::unexpected(Reply::error(500, "INTERNAL", e)); };
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return internal(tx.error());
    auto taken = conn.query_int("SELECT count(*) FROM accounts WHERE id = ?", inv.local_matchmaker_id);
    if (!taken) return internal(taken.error());
    if (taken->value_or(0) > 0)
      return std::unexpected(Reply::error(409, "MATCHMAKER_ID_TAKEN", "该邀请对应的红娘编号已有账号，请联系管理员"));
    auto admin = conn.query_int("SELECT id FROM accounts WHERE tenant_id = ? AND parent_id IS NULL ORDER BY id LIMIT 1",
                                inv.tenant_id);
    if (!admin) return internal(admin.error());
    std::string name = inv.name && !inv.name->empty() ? *inv.name : kDefaultName;
    Account a{inv.local_matchmaker_id, inv.tenant_id, corvalen::crypto::uuid_v4(), name, "staff", *admin, "active"};
    if (auto r = conn.execute(
            "INSERT INTO accounts (id, tenant_id, user_id, name, role, parent_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            a.id, a.tenant_id, a.user_id, a.name, a.role, a.parent_id, now_text());
        !r)
      return internal(r.error());
    if (auto r = conn.execute("UPDATE invitations SET status = 'used', account_id = ? WHERE token = ? AND status = 'pending'",
                              a.id, token);
        !r)
      return internal(r.error());
    if (conn.changes() == 0) return std::unexpected(Reply::error(409, "INVITATION_USED", "邀请已被使用"));
    if (proof.scene) {
      if (auto r = conn.execute("UPDATE qr_scenes SET consumed = 1, account_id = ? WHERE scene = ?", a.id, *proof.scene); !r)
        return internal(r.error());
    } else if (auto r = conn.execute("INSERT INTO login_channels (channel, target, account_id) VALUES (?, ?, ?)",
                                     proof.channel, proof.target, a.id);
               !r) {
      return internal(r.error());
    }
    if (auto r = tx->commit(); !r) return internal(r.error());
    return a;
  });
}

}  // namespace

void add_invitation_routes(Router& router) {
  router.post("/api/v1/matchmaker-invitations", Access::Account, [](Call& call) {
    if (auto refusal = refuse_non_admin(call, "create")) return *refusal;
    auto body = call.json_body();
    if (!body || !body->is_object() || !body->contains("local_matchmaker_id") ||
        !(*body)["local_matchmaker_id"].is_number_integer()) {
      return Reply::error(400, "BAD_REQUEST", "body must carry an integer local_matchmaker_id");
    }
    const std::int64_t local_id = (*body)["local_matchmaker_id"].get<std::int64_t>();
    std::optional<std::string> name;
    if (body->contains("matchmaker_name") && !(*body)["matchmaker_name"].is_null()) {
      if (!(*body)["matchmaker_name"].is_string())
        return Reply::error(400, "BAD_REQUEST", "matchmaker_name must be text");
      name = (*body)["matchmaker_name"].get<std::string>();
    }
    const std::string token = corvalen::crypto::uuid_v4();
    const std::string expires_at = rfc3339_at(now_seconds() + kInvitationLifetimeSeconds);
    auto r = call.state.with_db([&](Connection& conn) {
      return conn.execute(
          "INSERT INTO invitations (token, tenant_id, local_matchmaker_id, matchmaker_name, status, created_at, "
          "expires_at) VALUES (?, ?, ?, ?, 'pending', ?, ?)",
          token, call.me().tenant_id, local_id, name, now_text(), expires_at);
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"invitation_url", link_origin(call) + "/#/invite-matchmaker?token=" + token},
                      {"invitation_token", token},
                      {"expires_at", expires_at}});
  });

  router.get("/api/v1/matchmaker-invitations", Access::Account, [](Call& call) {
    if (auto refusal = refuse_non_admin(call, "list")) return *refusal;
    auto list = call.state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
      auto st = conn.prepare(
          "SELECT i.token, i.status, i.local_matchmaker_id, i.matchmaker_name, a.status FROM invitations i "
          "LEFT JOIN accounts a ON a.id = i.account_id WHERE i.tenant_id = ? ORDER BY i.created_at, i.rowid");
      if (!st) return std::unexpected(st.error());
      st->bind_all(call.me().tenant_id);
      auto out = nlohmann::ordered_json::array();
      auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
        out.push_back({{"invitation_token", row.get_text(0)}, {"status", row.get_text(1)},
                       {"local_matchmaker_id", row.get_int(2)}, {"matchmaker_name", nullable_text(row, 3)},
                       {"account_status", nullable_text(row, 4)}});
      });
      if (!r) return std::unexpected(r.error());
      return out;
    });
    if (!list) return Reply::error(500, "INTERNAL", list.error());
    return Reply::ok({{"invitations", *list}});
  });

  // Voiding: a pending invitation becomes "voided" and stays listed; one already voided or unknown
  // is 404, one claimed or used 409.
  router.del(R"(/api/v1/matchmaker-invitations/([^/]+))", Access::Account, [](Call& call) {
    if (auto refusal = refuse_non_admin(call, "void")) return *refusal;
    const std::string token = call.capture(1);
    auto status = call.state.with_db([&](Connection& conn) {
      return conn.query_text("SELECT status FROM invitations WHERE token = ? AND tenant_id = ?", token,
                             call.me().tenant_id);
    });
    if (!status) return Reply::error(500, "INTERNAL", status.error());
    if (!*status || **status == "voided") return Reply::error(404, "NOT_FOUND", "no such invitation");
    if (**status != "pending") return Reply::error(409, "INVITATION_USED", "the invitation was already taken up");
    auto r = call.state.with_db([&](Connection& conn) {
      return conn.execute("UPDATE invitations SET status = 'voided' WHERE token = ? AND status = 'pending'", token);
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"invitation_token", token}, {"status", "voided"}});
  });

  // The invitee's side: the token in the path is the only credential.
  router.get(R"(/api/v1/matchmaker-invitations/([^/]+)/verify)", Access::Public, [](Call& call) {
    auto inv = find_invitation(call.state, call.capture(1));
    if (!inv) return Reply::error(500, "INTERNAL", inv.error());
    if (auto refusal = refusal_of(*inv))
      return Reply::ok({{"valid", false}, {"code", refusal->code}, {"error", refusal->message}});
    auto or_null = [](const std::optional<std::string>& v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    return Reply::ok({{"valid", true}, {"matchmaker_name", or_null((*inv)->name)}, {"expires_at", or_null((*inv)->expires_at)}});
  });

  router.post("/api/v1/auth/wechat-qr/invitation", Access::Public, [](Call& call) {
    auto body = call.json_body();
    const std::string token = body && body->is_object() ? text_member(*body, "invitation_token") : std::string();
    auto inv = find_invitation(call.state, token);
    if (!inv) return Reply::error(500, "INTERNAL", inv.error());
    if (auto refusal = refusal_of(*inv)) return refuse(*refusal);
    const std::string scene = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(16));
    auto image = qr_svg_data_url("https://open.weixin.qq.com/connect/confirm?scene=" + scene);
    if (!image) return Reply::error(500, "INTERNAL", image.error());
    auto r = call.state.with_db([&](Connection& conn) {
      return conn.execute(
          "INSERT INTO qr_scenes (scene, purpose, created_at, expires_at, invitation_token) "
          "VALUES (?, 'invitation', ?, ?, ?)",
          scene, now_text(), now_seconds() + kSceneTtlSeconds, token);
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"qr_url", *image}, {"scene_str", scene}, {"expires_in", kSceneTtlSeconds}});
  });

  router.post(R"(/api/v1/matchmaker-invitations/([^/]+)/accept)", Access::Public, [](Call& call) {
    const std::string token = call.capture(1);
    auto inv = find_invitation(call.state, token);
    if (!inv) return Reply::error(500, "INTERNAL", inv.error());
    if (auto refusal = refusal_of(*inv)) return refuse(*refusal);
    auto body = call.json_body();
    if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
    auto proof = read_proof(call.state, *body, token);
    if (!proof) return proof.error();
    auto account = make_invited_account(call.state, token, **inv, *proof);
    if (!account) return account.error();
    // The administrator's open windows deliver the new matchmaker's quota at once; an event that
    // could not be queued only waits for their next scan, so it does not fail the registration.
    if (account->parent_id)
      (void)queue_stream_event(call.state, *account->parent_id, "matchmaker_registered", {{"matcherDbId", account->id}});
    return Reply::ok({{"jwt", sign_token(call.state.jwt_secret(), *account, kTokenTtlSeconds)},
                      {"user", user_record(call.state, *account)}});
  });
}

}  // namespace cloud
