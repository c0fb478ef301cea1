// The stand-in's persistent state: one SQLite file "cloud.db" in the --data folder holding tenants,
// accounts, devices, salts, escrows, invitations, received events, injected faults and the
// service's own secrets (the token-signing secret and the escrow RSA key pair, made on first open).
// Thread-safe: one connection behind a mutex; CLI processes may open the same file at the same time
// (WAL, busy time-out).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace cloud {

struct Account {
  std::int64_t id = 0;  // the matcherDbId
  std::int64_t tenant_id = 0;
  std::string user_id;
  std::string name;
  std::string role;  // the role text the service answers with ("admin", "staff", or any text set)
  std::optional<std::int64_t> parent_id;
  std::string status;  // "active", "disabled", "banned"
};

class CloudState {
 public:
  // Opens (creating) DIR/cloud.db, applies the schema and makes the secrets when missing.
  static std::expected<std::unique_ptr<CloudState>, std::string> open(const std::filesystem::path& dir);

  // Runs `f(connection)` under the state's lock.
  template <typename F>
  auto with_db(F&& f) {
    std::lock_guard lock(mutex_);
    return f(conn_);
  }

  std::optional<Account> find_account(std::int64_t id);

  const std::string& jwt_secret() const { return jwt_secret_; }
  const std::string& rsa_private_pem() const { return rsa_private_pem_; }
  const std::string& rsa_public_pem() const { return rsa_public_pem_; }

 private:
  std::mutex mutex_;
  corvalen::db::Connection conn_;
  std::string jwt_secret_;
  std::string rsa_private_pem_;
  std::string rsa_public_pem_;
};

// Steps through every row of `st`, calling `f(st)` for each; the database error stops it.
template <typename F>
std::expected<void, std::string> for_each_row(corvalen::db::Statement& st, F&& f) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    f(st);
  }
}

// Column i as a JSON text, or null.
nlohmann::ordered_json nullable_text(const corvalen::db::Statement& st, int i);

// The current time in whole seconds since the epoch, and as RFC 3339 UTC text.
std::int64_t now_seconds();
std::string now_text();

}  // namespace cloud
