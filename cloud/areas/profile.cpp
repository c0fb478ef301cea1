// The logged-in user's own profile: display name, avatar and monthly AI quota (with the calls the
// AI proxy answered this month), the meta data the
// desktop reports (version, last activity), and the user's feedback.
#include "ai_proxy.hpp"
#include "areas/areas.hpp"
#include "login.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kUnlimitedQuota = -1;

std::int64_t energy_quota(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) {
    return conn.query_int("SELECT energy_quota FROM account_profiles WHERE account_id = ?", account_id)
        .value_or(std::nullopt)
        .value_or(kUnlimitedQuota);
  });
}

Reply profile_of(Call& call) {
  auto account = call.state.find_account(call.me().id);
  if (!account) return Reply::error(401, "UNAUTHORIZED", "unknown account");
  nlohmann::ordered_json body = user_record(call.state, *account);
  body["energy_quota"] = energy_quota(call.state, account->id);
  return Reply::ok(body);
}

Reply patch_profile(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  auto nickname = body->find("nickname");
  auto avatar = body->find("avatar");
  if (nickname != body->end() && (!nickname->is_string() || nickname->get<std::string>().empty()))
    return Reply::error(400, "BAD_REQUEST", "nickname must be a non-empty text");
  if (avatar != body->end() && !avatar->is_string()) return Reply::error(400, "BAD_REQUEST", "avatar must be a text");
  std::int64_t id = call.me().id;
  auto r = call.state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    if (nickname != body->end()) {
      if (auto r = conn.execute("UPDATE accounts SET name = ? WHERE id = ?", nickname->get<std::string>(), id); !r)
        return std::unexpected(r.error());
    }
    if (avatar != body->end()) {
      if (auto r = conn.execute(
              "INSERT INTO account_profiles (account_id, avatar) VALUES (?, ?) "
              "ON CONFLICT(account_id) DO UPDATE SET avatar = excluded.avatar",
              id, avatar->get<std::string>());
          !r)
        return std::unexpected(r.error());
    }
    return {};
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return profile_of(call);
}

Reply feedback(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  auto text = [&](const char* k) {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = text("feedback_type");
  std::string content = text("content");
  if (type != "suggestion" && type != "bug" && type != "other")
    return Reply::error(400, "BAD_REQUEST", "feedback_type must be suggestion, bug or other");
  // 500 characters of the form, counted as UTF-8 code points.
  std::size_t chars = 0;
  for (unsigned char c : content) chars += (c & 0xC0) != 0x80;
  if (chars == 0 || chars > 500) return Reply::error(400, "BAD_REQUEST", "content must hold 1 to 500 characters");
  auto paths = body->find("image_paths");
  std::string images = paths != body->end() && paths->is_array() ? paths->dump() : "[]";
  auto r = call.state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO feedback (account_id, feedback_type, content, contact_info, image_paths, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        call.me().id, type, content, text("contact_info"), images, now_text());
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return Reply::ok({{"success", true}});
}

}  // namespace

void add_profile_routes(Router& router) {
  router.get("/api/user/profile", Access::Account, profile_of);
  router.patch("/api/user/profile", Access::Account, patch_profile);
  router.post("/api/v1/feedback", Access::Account, feedback);
  router.get("/api/user-credits", Access::Account, [](Call& call) {
    return Reply::ok({{"quota",
                       {{"limit", energy_quota(call.state, call.me().id)},
                        {"used", ai_calls_this_month(call.state, call.me().id)}}}});
  });
  router.post("/api/user/update-meta", Access::Account, [](Call& call) {
    auto body = call.json_body().value_or(nlohmann::json::object());
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = body.is_object() ? body.find(k) : body.end();
      return it != body.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto r = call.state.with_db([&](Connection& conn) {
      return conn.execute(
          "INSERT INTO account_profiles (account_id, app_version, last_active_at) VALUES (?, ?, ?) "
          "ON CONFLICT(account_id) DO UPDATE SET app_version = excluded.app_version, "
          "last_active_at = excluded.last_active_at",
          call.me().id, text("app_version"), text("last_active_at"));
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"success", true}});
  });
}

}  // namespace cloud
