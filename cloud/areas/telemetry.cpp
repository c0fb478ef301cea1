// What the page reports: error reports, batched usage events, the start-up ping, and the
// crash-report records of the authentication service's "crash_reports" collection. Everything is
// kept as received so that `corvalen-cloud telemetry` can show what left the desktop.
#include "areas/areas.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// The common end of all the telemetry routes: one row per call, told apart by kind. Callers that
// go on afterwards must test the returned status for 200, since a database error comes back as a
// Reply too.
Reply store(Call& call, const char* kind, const nlohmann::json& body) {
  auto r = call.state.with_db([&](Connection& conn) {
    return conn.execute("INSERT INTO telemetry (account_id, kind, body, received_at) VALUES (?, ?, ?, ?)",
                        call.me().id, kind, body.dump(), now_text());
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return Reply::ok({{"accepted", true}});
}

// A body that cannot be parsed and one that is not an object both become nullopt, so a handler can
// use find on the result without further checks.
std::optional<nlohmann::json> object_body(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> telemetry_received(CloudState& state) {
  return state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto st = conn.prepare("SELECT account_id, kind, body, received_at FROM telemetry ORDER BY id");
    if (!st) return std::unexpected(st.error());
    auto out = nlohmann::ordered_json::array();
    // Rows are gathered in id order. An error while stepping discards what was gathered, so a
    // caller gets the full list or an error.
    auto r = for_each_row(*st, [&](corvalen::db::Statement& s) {
      out.push_back({{"account", s.get_int(0)},
                     {"kind", s.get_text(1)},
                     {"body", corvalen::json_text::parse_ordered_or_discarded(s.get_text(2))},
                     {"at", s.get_text(3)}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

void add_telemetry_routes(Router& router) {
  router.post("/api/v1/telemetry/errors", Access::Account, [](Call& call) {
    auto body = object_body(call);
    if (!body) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
    auto name = body->find("error_name");
    // A missing, non-text or empty error_name is answered with status 200 and accepted false, and
    // nothing is stored. Clients must read accepted and not just the status.
    if (name == body->end() || !name->is_string() || name->get<std::string>().empty())
      return Reply::ok({{"accepted", false}, {"error", "error_name is required"}});
    return store(call, "error", *body);
  });
  router.post("/api/v1/telemetry/events", Access::Account, [](Call& call) {
    auto body = object_body(call);
    // Without a body the iterator is only a placeholder; the !body test below must stay first so
    // that it is never compared or dereferenced. Otherwise it points into body, which has to
    // outlive both loops.
    auto events = body ? body->find("events") : nlohmann::json::iterator{};
    if (!body || events == body->end() || !events->is_array())
      return Reply::error(400, "BAD_REQUEST", "events must be a list");
    // Validation is a pass of its own, so one malformed event refuses the batch before any row is
    // written.
    for (const auto& e : *events) {
      if (!e.is_object() || !e.contains("event_type") || !e["event_type"].is_string())
        return Reply::error(400, "BAD_REQUEST", "every event needs an event_type");
    }
    // Each event becomes its own row, and the first store that fails ends the loop with its reply.
    // An empty list stores nothing and answers count 0.
    for (const auto& e : *events) {
      if (auto r = store(call, "event", e); r.status != 200) return r;
    }
    return Reply::ok({{"accepted", true}, {"count", events->size()}});
  });
  router.post("/api/v1/system/ping", Access::Account, [](Call& call) {
    auto body = object_body(call);
    if (!body) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
    return store(call, "ping", *body);
  });
  // The authentication service's record creation for the crash-report collection.
  // The SDK sends the token without the "Bearer " prefix, as the authentication service takes it.
  router.post("/pb/api/collections/crash_reports/records", Access::Public, [](Call& call) {
    // The route is public, so the handler authenticates by itself. It works on a copy of the
    // request, whose header can be rewritten while the original stays as received.
    httplib::Request bearer = call.request;
    auto raw = call.request.get_header_value("Authorization");
    if (!raw.empty() && !raw.starts_with("Bearer ")) {
      // The headers are a multimap, so the old entry must go first; emplace alone would leave two
      // Authorization values side by side.
      bearer.headers.erase("Authorization");
      bearer.headers.emplace("Authorization", "Bearer " + raw);
    }
    auto account = authenticate(bearer, call.state);
    if (!account) return account.error();
    // This must precede store, which takes the account id from call.me().
    call.account = *account;
    auto body = object_body(call);
    if (!body) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
    auto r = store(call, "crash_report", *body);
    if (r.status != 200) return r;
    // The reply echoes the record with two members added, replacing any the client sent under
    // those names. The stored row holds the body without these changes.
    nlohmann::ordered_json record = *body;
    record["collectionName"] = "crash_reports";
    record["created"] = now_text();
    return Reply::ok(record);
  });
}

}  // namespace cloud
