// A matchmaker's identity as the tenant's other devices see it: the display name pushed by the
// desktop after a local edit. The tenant's administrator may rename anyone of the tenant, a staff
// account only itself.
#include "areas/areas.hpp"

namespace cloud {

void add_matchmaker_identity_routes(Router& router) {
  router.patch(R"(/api/v1/matchmakers/(-?\d+)/identity)", Access::Account, [](Call& call) {
    std::int64_t id = 0;
    try {
      id = std::stoll(call.capture(1));
    } catch (const std::exception&) {
      return Reply::error(404, "NOT_FOUND", "no such matchmaker");
    }
    auto target = call.state.find_account(id);
    if (!target || target->tenant_id != call.me().tenant_id) {
      return Reply::error(404, "NOT_FOUND", "no such matchmaker in this tenant");
    }
    if (id != call.me().id && !is_admin_role(call.me().role)) {
      return Reply::error(403, "FORBIDDEN", "a staff account may only change its own identity");
    }
    auto body = call.json_body();
    if (!body || !body->is_object() || !body->contains("nickname") || !(*body)["nickname"].is_string()) {
      return Reply::error(400, "BAD_REQUEST", "body must be {\"nickname\": text}");
    }
    std::string nickname = (*body)["nickname"].get<std::string>();
    auto r = call.state.with_db(
        [&](corvalen::db::Connection& conn) { return conn.execute("UPDATE accounts SET name = ? WHERE id = ?", nickname, id); });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"id", id}, {"nickname", nickname}});
  });
}

}  // namespace cloud
