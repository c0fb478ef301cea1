// Who a token belongs to: the role the service holds for the account, and its ids.
#include "areas/areas.hpp"

namespace cloud {

bool is_admin_role(std::string_view role) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  auto r = lower(role);
  return r == "admin" || r == "test";
}

void add_identity_routes(Router& router) {
  router.get("/api/user/identity", Access::Account, [](Call& call) {
    const Account& a = call.me();
    nlohmann::ordered_json body = {{"role", a.role},         {"matcherDbId", a.id}, {"userId", a.user_id},
                                   {"name", a.name},         {"tenantId", a.tenant_id}};
    body["parentId"] = a.parent_id ? nlohmann::ordered_json(*a.parent_id) : nlohmann::ordered_json(nullptr);
    return Reply::ok(body);
  });
}

}  // namespace cloud
