// The tenant's staff invitations as the administrator sees them, with the state of the account
// each used invitation became.
#include "areas/areas.hpp"

namespace cloud {

void add_invitation_routes(Router& router) {
  router.get("/api/v1/matchmaker-invitations", Access::Account, [](Call& call) {
    if (!is_admin_role(call.me().role))
      return Reply::error(403, "FORBIDDEN", "only the tenant administrator may list invitations");
    auto list = call.state.with_db([&](corvalen::db::Connection& conn)
                                       -> std::expected<nlohmann::ordered_json, std::string> {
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
}

}  // namespace cloud
