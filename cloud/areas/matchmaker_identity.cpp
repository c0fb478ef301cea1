// A matchmaker's identity as the tenant's devices see it: the display name (and avatar key) pushed
// by the desktop after a local edit, the monthly AI energy quota that the AI proxy enforces, and the
// account's status. The tenant's administrator may read and change anyone of the tenant; a staff
// account may read itself and change only its own name and avatar. An id outside the caller's
// tenant is answered as unknown (404 MATCHMAKER_NOT_FOUND).
#include "areas/areas.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;
using nlohmann::ordered_json;

// The target of a /api/v1/matchmakers/{id}/... path within the caller's tenant, or the reply.
std::expected<Account, Reply> tenant_matchmaker(Call& call) {
  // One reply serves all refusals below, so a caller cannot tell an id of another tenant from one
  // that does not exist.
  const Reply unknown = Reply::error(404, "MATCHMAKER_NOT_FOUND", "no such matchmaker in this tenant");
  std::int64_t id = 0;
  try {
    // The route admits digits of any length, so an id such as 99999999999999999999 makes stoll
    // throw out_of_range and is answered as unknown.
    id = std::stoll(call.capture(1));
  } catch (const std::exception&) {
    return std::unexpected(unknown);
  }
  auto target = call.state.find_account(id);
  if (!target || target->tenant_id != call.me().tenant_id) return std::unexpected(unknown);
  return *target;
}

// The defaults stand for an account without a profile row: -1, with configured telling that nobody
// has set it.
struct QuotaRecord {
  std::int64_t energy_quota = -1;
  bool configured = false;
};

QuotaRecord quota_of(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) {
    QuotaRecord q;
    auto st = conn.prepare("SELECT energy_quota, energy_quota_configured FROM account_profiles WHERE account_id = ?");
    if (!st) return q;
    st->bind_all(account_id);
    auto row = st->step();
    if (row && *row) q = {st->get_int(0), st->get_int(1) != 0};
    return q;
  });
}

// The quota is read from the database here, but name and status come from the given Account, so a
// caller that has just changed them must load the account again first.
ordered_json identity_json(CloudState& state, const Account& a) {
  auto quota = quota_of(state, a.id);
  return {{"id", a.id},
          {"nickname", a.name},
          {"energy_quota", quota.energy_quota},
          {"energy_quota_configured", quota.configured},
          {"account_status", a.status}};
}

}  // namespace

void add_matchmaker_identity_routes(Router& router) {
  router.get(R"(/api/v1/matchmakers/(-?\d+)/identity)", Access::Account, [](Call& call) {
    auto target = tenant_matchmaker(call);
    if (!target) return target.error();
    // The tenant check has already run, so this 403 is given only for accounts of the caller's own
    // tenant.
    if (target->id != call.me().id && !is_admin_role(call.me().role)) {
      return Reply::error(403, "FORBIDDEN", "a staff account may only read its own identity");
    }
    return Reply::ok(identity_json(call.state, *target));
  });

  // All fields are checked before the transaction starts, so one bad field leaves the others
  // unchanged too.
  router.patch(R"(/api/v1/matchmakers/(-?\d+)/identity)", Access::Account, [](Call& call) {
    auto target = tenant_matchmaker(call);
    if (!target) return target.error();
    const bool admin = is_admin_role(call.me().role);
    if (target->id != call.me().id && !admin) {
      return Reply::error(403, "FORBIDDEN", "a staff account may only change its own identity");
    }
    auto body = call.json_body();
    if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
    // An unset optional means that the key was absent and its column stays as it is. An explicit
    // null is no way to clear a value: it fails the type checks below.
    std::optional<std::string> nickname, avatar_key;
    std::optional<std::int64_t> energy_quota;
    if (auto n = body->find("nickname"); n != body->end()) {
      if (!n->is_string()) return Reply::error(400, "BAD_REQUEST", "nickname must be text");
      nickname = n->get<std::string>();
    }
    if (auto a = body->find("avatar_key"); a != body->end()) {
      if (!a->is_string()) return Reply::error(400, "BAD_REQUEST", "avatar_key must be text");
      avatar_key = a->get<std::string>();
    }
    if (auto q = body->find("energy_quota"); q != body->end()) {
      // The unsigned test must come before the signed read: 9223372036854775808 would otherwise
      // wrap to a negative number. Fractions and values such as 3.0 are not integers to the JSON
      // library and are refused as well.
      if (!q->is_number_integer() || (q->is_number_unsigned() && q->get<std::uint64_t>() > INT64_MAX) ||
          q->get<std::int64_t>() < -1) {
        return Reply::error(400, "BAD_REQUEST", "energy_quota must be an integer of -1 or more");
      }
      // The quota is the administrator's to give: a staff account cannot raise its own.
      if (!admin) return Reply::error(403, "FORBIDDEN", "only the tenant administrator may set an energy quota");
      energy_quota = q->get<std::int64_t>();
    }
    if (!nickname && !avatar_key && !energy_quota) {
      return Reply::error(400, "BAD_REQUEST", "body must carry nickname, avatar_key or energy_quota");
    }
    auto r = call.state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
      // The name lives in accounts, the avatar and quota in account_profiles; one transaction
      // makes them change together. IMMEDIATE takes SQLite's write lock at the start rather than
      // at the first update.
      auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
      if (!tx) return std::unexpected(tx.error());
      if (nickname) {
        if (auto u = conn.execute("UPDATE accounts SET name = ? WHERE id = ?", *nickname, target->id); !u) return u;
      }
      if (avatar_key || energy_quota) {
        // The profile row may not exist yet, and an UPDATE that matches no row succeeds without
        // storing anything. An existing row is left as it is.
        if (auto u = conn.execute("INSERT OR IGNORE INTO account_profiles (account_id) VALUES (?)", target->id); !u)
          return u;
      }
      if (avatar_key) {
        if (auto u = conn.execute("UPDATE account_profiles SET avatar = ? WHERE account_id = ?", *avatar_key,
                                  target->id);
            !u)
          return u;
      }
      if (energy_quota) {
        // The flag is set along with the value, so a quota of -1 given by the administrator can be
        // told from the default -1.
        if (auto u = conn.execute(
                "UPDATE account_profiles SET energy_quota = ?, energy_quota_configured = 1 WHERE account_id = ?",
                *energy_quota, target->id);
            !u)
          return u;
      }
      return tx->commit();
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    // target still holds the name from before the update, so the account is loaded again; the
    // older copy serves only if that lookup finds nothing.
    auto updated = call.state.find_account(target->id);
    return Reply::ok(identity_json(call.state, updated ? *updated : *target));
  });

  // The administrator stops or restores a staff account's cloud access; a banned account stays
  // banned.
  router.patch(R"(/api/v1/matchmakers/(-?\d+)/status)", Access::Account, [](Call& call) {
    // The role is tested before the id is looked up, so a staff account gets 403 whatever id it
    // names.
    if (!is_admin_role(call.me().role)) {
      return Reply::error(403, "FORBIDDEN", "only the tenant administrator may change an account's status");
    }
    auto target = tenant_matchmaker(call);
    if (!target) return target.error();
    auto body = call.json_body();
    // Stays empty when the body is missing, is no object or has no text status, so all these cases
    // end in the 400 below.
    std::string wanted;
    if (body && body->is_object() && body->contains("status") && (*body)["status"].is_string())
      wanted = (*body)["status"].get<std::string>();
    if (wanted != "disabled" && wanted != "active") {
      return Reply::error(400, "BAD_REQUEST", "body must be {\"status\": \"disabled\" | \"active\"}");
    }
    // An administrator who disabled itself could lose the access needed to undo it.
    if (target->id == call.me().id) {
      return Reply::error(400, "BAD_REQUEST", "the administrator cannot change its own account's status");
    }
    // Both wanted values are refused here, since even "disabled" would overwrite the ban, and a
    // later "active" would then lift it.
    if (target->status == "banned") return Reply::error(409, "ACCOUNT_BANNED", "the account is banned");
    auto r = call.state.with_db(
        [&](Connection& conn) { return conn.execute("UPDATE accounts SET status = ? WHERE id = ?", wanted, target->id); });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    // target was read before the update and so still holds the old status. Disabling a disabled
    // account succeeds with changed false.
    return Reply::ok({{"status", wanted}, {"previous_status", target->status}, {"changed", wanted != target->status}});
  });
}

}  // namespace cloud
