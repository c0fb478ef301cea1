/*
 * Creates tenants with their accounts and changes or reads account state in the cloud's database.
 * Each public function does its SQL inside a callback given to `state.with_db`, and failures come
 * back as the error text of a `std::expected`. Creating a tenant is the one multi-statement write,
 * so it runs in a transaction, and tokens are signed from the committed accounts afterwards. The
 * later functions each run a single statement, found by account id or, for the events, over the
 * whole table.
 */
#include "accounts.hpp"

#include "jwt.hpp"
#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

std::expected<Account, std::string> insert_account(Connection& conn, std::int64_t tenant, const std::string& name,
                                                   const std::string& role, std::optional<std::int64_t> parent) {
  // The id stays 0 until the insert has assigned one. The INSERT does not name `status`, so the
  // row takes the column's default, which has to agree with the "active" reported here.
  Account a{0, tenant, corvalen::crypto::uuid_v4(), name, role, parent, "active"};
  if (auto r = conn.execute(
          "INSERT INTO accounts (tenant_id, user_id, name, role, parent_id, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          tenant, a.user_id, name, role, parent, now_text());
      !r)
    return std::unexpected(r.error());
  a.id = conn.last_insert_rowid();
  return a;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> create_tenant(CloudState& state, const TenantSpec& spec) {
  auto made = state.with_db([&](Connection& conn) -> std::expected<std::pair<Account, std::vector<Account>>, std::string> {
    // BEGIN IMMEDIATE takes SQLite's write lock up front, so a competing writer is met here and
    // not halfway through the inserts. Every error return below leaves before the commit.
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    if (auto r = conn.execute("INSERT INTO tenants (device_limit, sensitive_plaintext_v2, created_at) VALUES (?, ?, ?)",
                              spec.device_limit, spec.sensitive_plaintext_v2 ? 1 : 0, now_text());
        !r)
      return std::unexpected(r.error());
    // Read before the next insert on this connection, since `insert_account` moves the last rowid
    // on.
    std::int64_t tenant = conn.last_insert_rowid();
    auto admin = insert_account(conn, tenant, spec.admin, "admin", std::nullopt);
    if (!admin) return std::unexpected(admin.error());
    std::vector<Account> staff;
    for (const auto& name : spec.staff) {
      // The administrator goes in first because each staff row stores that id as its parent.
      auto s = insert_account(conn, tenant, name, "staff", admin->id);
      if (!s) return std::unexpected(s.error());
      // The staff member joined through an invitation bound to their own row id.
      if (auto r = conn.execute(
              "INSERT INTO invitations (token, tenant_id, local_matchmaker_id, matchmaker_name, status, account_id, "
              "created_at) VALUES (?, ?, ?, ?, 'used', ?, ?)",
              corvalen::crypto::uuid_v4(), tenant, s->id, name, s->id, now_text());
          !r)
        return std::unexpected(r.error());
      staff.push_back(*s);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return std::pair{*admin, staff};
  });
  if (!made) return std::unexpected(made.error());

  auto describe = [&](const Account& a) {
    return nlohmann::ordered_json{{"matcherDbId", a.id},
                                  {"userId", a.user_id},
                                  {"name", a.name},
                                  {"token", sign_token(state.jwt_secret(), a, spec.token_ttl_seconds)}};
  };
  nlohmann::ordered_json out = {{"tenantId", made->first.tenant_id}, {"admin", describe(made->first)}};
  // Set explicitly so that a tenant without staff still answers with an empty array under "staff".
  out["staff"] = nlohmann::ordered_json::array();
  for (const auto& s : made->second) out["staff"].push_back(describe(s));
  return out;
}

std::expected<void, std::string> set_account_role(CloudState& state, std::int64_t account_id, const std::string& role) {
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    if (auto r = conn.execute("UPDATE accounts SET role = ? WHERE id = ?", role, account_id); !r) return r;
    // An UPDATE that matches no row still succeeds in SQL, so the change count is what reveals an
    // unknown id. SQLite counts matched rows even when the value stays the same, so setting the
    // current role again is no error.
    if (conn.changes() == 0) return std::unexpected("no account " + std::to_string(account_id));
    return {};
  });
}

std::expected<void, std::string> set_account_status(CloudState& state, std::int64_t account_id,
                                                   const std::string& status) {
  // The comparison is exact, so "Active" is refused, and a refused value never reaches the
  // database.
  if (status != "active" && status != "disabled" && status != "banned") {
    return std::unexpected("status must be active, disabled or banned");
  }
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    if (auto r = conn.execute("UPDATE accounts SET status = ? WHERE id = ?", status, account_id); !r) return r;
    if (conn.changes() == 0) return std::unexpected("no account " + std::to_string(account_id));
    return {};
  });
}

std::expected<void, std::string> revoke_salt(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto made = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(32));
    // An account without a salt gets a fresh one that is already revoked. On a conflict only the
    // flag changes: the stored `salt_hex` stays and the new random value is dropped, so repeating
    // the call has no further effect.
    if (auto r = conn.execute(
            "INSERT INTO salts (account_id, salt_hex, revoked, created_at) VALUES (?, ?, 1, ?) "
            "ON CONFLICT(account_id) DO UPDATE SET revoked = 1",
            account_id, made, now_text());
        !r)
      return r;
    return {};
  });
}

std::expected<nlohmann::ordered_json, std::string> security_events(CloudState& state) {
  return state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto st = conn.prepare(
        "SELECT account_id, event_type, event_data, received_at FROM security_events ORDER BY id");
    if (!st) return std::unexpected(st.error());
    auto out = nlohmann::ordered_json::array();
    auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
      out.push_back({{"account_id", row.get_int(0)},
                     {"event_type", row.get_text(1)},
                     {"event_data", corvalen::json_text::parse_ordered_or_discarded(row.get_text(2))},
                     {"received_at", row.get_text(3)}});
    });
    // A failure partway through the rows discards those already collected, so a caller gets the
    // full list or an error.
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

}  // namespace cloud
