// The tenant's staff invitations as the administrator manages them: creating one for a local
// placeholder row, the list with the state of the account each used invitation became, and voiding
// one that nobody has taken up. Only the tenant's administrator may use these paths.
#include "areas/areas.hpp"

#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kInvitationLifetimeSeconds = 7 * 24 * 3600;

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
    const std::string host = call.header("Host").value_or("127.0.0.1");
    return Reply::ok({{"invitation_url", "http://" + host + "/#/invite/" + token},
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
}

}  // namespace cloud
