// Security events reported by installations; stored as received, listed by the CLI.
#include "areas/areas.hpp"

namespace cloud {

void add_security_event_routes(Router& router) {
  router.post("/api/v1/security/events", Access::Account, [](Call& call) {
    auto body = call.json_body();
    // The order of the tests matters: the object check must precede contains, and contains must
    // precede the indexing, which would otherwise insert a null member into the body.
    if (!body || !body->is_object() || !body->contains("event_type") || !(*body)["event_type"].is_string())
      return Reply::error(400, "BAD_REQUEST", "body must carry event_type");
    // Absent event_data becomes a JSON null, so dump() stores the text "null" and not an SQL NULL.
    nlohmann::json data = body->contains("event_data") ? (*body)["event_data"] : nlohmann::json(nullptr);
    auto r = call.state.with_db([&](corvalen::db::Connection& conn) {
      return conn.execute(
          "INSERT INTO security_events (account_id, event_type, event_data, received_at) VALUES (?, ?, ?, ?)",
          call.me().id, (*body)["event_type"].get<std::string>(), data.dump(), now_text());
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"ok", true}});
  });
}

}  // namespace cloud
