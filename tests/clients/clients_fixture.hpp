// An agency logged in the way the page does it: corvalen-cloud with an administrator and two staff
// accounts, set_auth_token and init_user_db through the dispatcher, a file credential store and a
// cloud salt in the process cache (as the page's salt fetch leaves it). Helpers drive the member
// commands and read rows straight from the account database.
#pragma once

#include <stdexcept>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "commands/tenant_features/tenant_features.hpp"
#include "domain/sensitive.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {

class Agency : public ::testing::Test {
 protected:
  void SetUp() override { tenant = cloud.create_tenant("王管理", {"李红娘", "张红娘"}); }
  void TearDown() override {
    side_.reset();
    sensitive_v2_sender_gate().store(false);
    (void)close_user_db(*app.shared_pool, *app.polling_state);
  }

  const CloudAccount& admin() const { return tenant.admin; }
  const CloudAccount& staff(std::size_t i = 0) const { return tenant.staff.at(i); }

  // Logs in and opens the account database; staff accounts under the administrator.
  void login(const CloudAccount& a) {
    auto t = invoke(app, "set_auth_token", {{"token", a.token}, {"matcherDbId", a.matcher_db_id}});
    ASSERT_TRUE(t.ok) << t.value.dump();
    nlohmann::json args = {{"userId", a.matcher_db_id}};
    if (a.matcher_db_id != admin().matcher_db_id) args["parentMatcherDbId"] = admin().matcher_db_id;
    auto r = invoke(app, "init_user_db", args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    give_salt();
  }
  void login_admin() { login(admin()); }

  // The cloud salt the page fetches after login.
  static void give_salt() {
    std::array<std::uint8_t, 32> b;
    b.fill(0x42);
    ASSERT_TRUE(store_cached_salt(crypto::Key32(b), SaltClock::now() + std::chrono::hours(24)));
  }
  static void drop_salt() { ASSERT_TRUE(clear_cached_salt()); }

  // The open database's pool. Without one (a failed login before) the test stops here: the helpers
  // below would otherwise go on with no pool.
  db::PoolHandle pool() {
    auto p = get_pool(*app.shared_pool);
    if (!p) throw std::runtime_error("no account database is open");
    return *p;
  }

  // A connection of the test's own to the open account database, outside its pool, used like a
  // borrowed one (`**conn`, `(*conn)->`): a test that keeps it while it calls the helpers below,
  // which borrow from the pool, never holds two of the pool's connections on one thread. Closed
  // before the account database is.
  struct SideConnection {
    db::Connection* conn;
    db::Connection& operator*() const { return *conn; }
    db::Connection* operator->() const { return conn; }
  };
  std::optional<SideConnection> side_connection() {
    if (!side_) {
      auto opened = db::Connection::open(pool()->path());
      if (!opened) throw std::runtime_error("cannot open the account database: " + opened.error());
      opened->set_busy_timeout_ms(5000);
      if (!opened->exec("PRAGMA foreign_keys=ON")) throw std::runtime_error("cannot turn foreign keys on");
      side_.emplace(std::move(*opened));
    }
    return SideConnection{&*side_};
  }

  IpcReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return invoke(app, command, std::move(args));
  }

  // add_member for `owner` with extra keys; fails the test unless it succeeds.
  std::int64_t add(std::int64_t owner, nlohmann::json data = nlohmann::json::object()) {
    data["matchmakerId"] = owner;
    if (!data.contains("name")) data["name"] = "客户";
    auto r = call("add_member", {{"data", data}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.ok ? r.value.get<std::int64_t>() : 0;
  }

  // A matchmakers row (staff accounts reach the administrator's database through sync).
  void matchmaker_row(std::int64_t id, const std::string& name, std::optional<std::int64_t> parent) {
    exec("INSERT OR REPLACE INTO matchmakers (id, name, role, parent_matchmaker_id) VALUES (?, ?, '红娘', ?)", id, name,
         parent);
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto conn = pool()->acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error() << " in " << sql;
  }
  template <typename... Args>
  std::optional<std::string> text(std::string_view sql, const Args&... args) {
    auto conn = pool()->acquire();
    if (!conn) throw std::runtime_error("no connection");
    auto r = (*conn)->query_text(sql, args...);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  }
  template <typename... Args>
  std::optional<std::int64_t> integer(std::string_view sql, const Args&... args) {
    auto conn = pool()->acquire();
    if (!conn) throw std::runtime_error("no connection");
    auto r = (*conn)->query_int(sql, args...);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  }
  nlohmann::json extra_profile(std::int64_t id) {
    return nlohmann::json::parse(text("SELECT extra_profile FROM members WHERE id = ?", id).value_or("null"));
  }
  std::int64_t audit_count(std::string_view type, std::int64_t target) {
    return integer("SELECT COUNT(*) FROM audit_log WHERE event_type = ? AND target_id = ?", type,
                   std::to_string(target))
        .value_or(-1);
  }

  TempDir home;
  ScopedEnv xdg_data{"XDG_DATA_HOME", (home.path() / "data").string()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  ScopedEnv store{"CORVALEN_CREDENTIAL_STORE", "file"};
  CloudStandIn cloud;
  ScopedEnv cloud_url{"CLOUD_PROXY_URL", cloud.base_url()};
  CloudTenant tenant;
  TestApp app;
  std::optional<db::Connection> side_;
};

}  // namespace corvalen::test
