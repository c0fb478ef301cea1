// The tenant's capability switches; only the tenant's administrator may change them.
#include "areas/areas.hpp"

namespace cloud {

void add_tenant_feature_routes(Router& router) {
  router.put("/api/v1/tenant-features/sensitive-plaintext-v2", Access::Account, [](Call& call) {
    // The role is tested before the body is read, so other members of the tenant get 403 whatever
    // they send.
    if (!is_admin_role(call.me().role))
      return Reply::error(403, "FORBIDDEN", "only the tenant administrator may change tenant features");
    auto body = call.json_body();
    // Only a JSON boolean counts; 1 or "true" is refused.
    if (!body || !body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
      return Reply::error(400, "BAD_REQUEST", "body must be {\"enabled\": boolean}");
    bool enabled = (*body)["enabled"].get<bool>();
    auto r = call.state.with_db([&](corvalen::db::Connection& conn) {
      // The tenant comes from the signed-in account, not from the request. The salt route reads
      // this same column, so devices learn of a change at their next salt fetch.
      return conn.execute("UPDATE tenants SET sensitive_plaintext_v2 = ? WHERE id = ?", enabled, call.me().tenant_id);
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"sensitive_plaintext_v2", enabled}});
  });
}

}  // namespace cloud
