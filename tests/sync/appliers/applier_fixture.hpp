// A logged-in staff account (10, under the superior 1, with the child account 20) on a real account
// database in a private home, with a fresh master key, the cloud salt bound to the account, the
// contact values sealed by domain/sensitive, and helpers to build, apply and inspect received events.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/sensitive.hpp"
#include "domain/identity.hpp"
#include "domain/salt.hpp"
#include "keys/master_key.hpp"
#include "support/account_db.hpp"
#include "sync/appliers/appliers.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {

inline constexpr std::int64_t kMe = 10;
inline constexpr std::int64_t kBoss = 1;
inline constexpr std::int64_t kChild = 20;

class AppliersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::key_custody().set_crypto_data_dir(db.data_dir());
    bind_salt_account(kMe);
    std::array<std::uint8_t, 32> salt;
    salt.fill(0x3c);
    ASSERT_TRUE(store_cached_salt(crypto::Key32(salt), SaltClock::now() + std::chrono::hours(24)));
    set_verified_identity({kMe, "staff"});
    conn.execute(
        "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES "
        "(1, '王主管', '管理员', '在职', NULL), (10, '李红娘', '红娘', '在职', 1), (20, '赵红娘', '红娘', '在职', 10)")
        .value();
  }
  void TearDown() override {
    clear_identity_cache();
    unbind_salt_account();
    crypto::key_custody().clear_crypto_data_dir();
  }

  static sync::SyncEvent event(std::string_view type, nlohmann::json data, std::int64_t sender = kBoss) {
    return sync::new_sync_event(type, std::move(data), sender);
  }
  sync::ApplyOutcome apply(const sync::SyncEvent& e) { return sync::apply_sync_event(db.pool(), e); }

  // A client row held here; returns its local id.
  std::int64_t put_member(const std::string& client_uid, std::optional<std::int64_t> owner, const std::string& name = "张三",
                          const std::string& updated_at = "2026-01-01 10:00:00") {
    conn.execute("INSERT INTO members (matchmaker_id, client_uid, name, updated_at) VALUES (?, ?, ?, ?)", owner,
                 client_uid, name, updated_at)
        .value();
    return conn.last_insert_rowid();
  }
  std::int64_t count(const std::string& sql) { return conn.query_int(sql).value().value_or(-1); }
  std::optional<std::string> text(const std::string& sql) { return conn.query_text(sql).value(); }

  TestApp app;
  AccountDb db{app, kMe};
  db::Connection conn = db.connect();
};

inline std::string describe(const sync::ApplyOutcome& o) {
  return std::string(sync::apply_outcome_kind_name(o.kind)) + ": " + o.message;
}

}  // namespace corvalen::test
