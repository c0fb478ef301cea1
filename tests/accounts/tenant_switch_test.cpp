// The tenant's sensitive-plaintext switch: only a confirmed administrator changes it in the cloud,
// and the device caches it in its settings row and the sender flag, clearing the backfill markers
// on the first switch-on.
#include <gtest/gtest.h>

#include "commands/rbac/rbac.hpp"
#include "commands/tenant_features/tenant_features.hpp"
#include "domain/sensitive.hpp"
#include "domain/identity.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class TenantSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_identity_cache();
    sensitive_v2_sender_gate() = false;
    tenant = cloud.create_tenant("王老板", {"李红娘"});
    auto c = db.connect();
    // Both markers are there at the start, so a marker found missing later was deleted by the code
    // under test.
    ASSERT_TRUE(c.exec("INSERT INTO settings(key, value) VALUES ('sync_backfill_uplink', 'x'), "
                       "('sync_backfill_downlink', 'y')"));
  }
  void TearDown() override {
    clear_identity_cache();
    sensitive_v2_sender_gate() = false;
  }

  // An absent key comes back as an empty optional, which the EXPECT_FALSE checks on setting(...)
  // rely on.
  std::optional<std::string> setting(const char* key) {
    auto c = db.connect();
    return c.query_text("SELECT value FROM settings WHERE key = ?", key).value();
  }
  // One missing marker is enough to make this false, so the switch-on test below checks the two
  // rows separately.
  bool markers_present() { return setting("sync_backfill_uplink") && setting("sync_backfill_downlink"); }
  IpcReply set_switch(bool on) { return invoke(app, "set_sensitive_plaintext_v2", {{"enabled", on}}); }

  IsolatedHome home;
  CloudStandIn cloud;
  // Members are initialised in the order they are declared: the address can be read here only
  // because cloud stands above, and db needs app in the same way.
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app, 1};
  CloudTenant tenant;
};

TEST_F(TenantSwitch, TheAdministratorSwitchesOnOnceThenOff) {
  ASSERT_TRUE(set_auth_token(tenant.admin.token, "admin", tenant.admin.matcher_db_id));
  ScopedEnv slashes("CLOUD_PROXY_URL", cloud.base_url() + "//");  // both are dropped before the path
  auto r = set_switch(true);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(setting("sensitive_plaintext_v2"), "true");
  EXPECT_TRUE(sensitive_v2_sender_gate().load());
  EXPECT_FALSE(setting("sync_backfill_uplink"));
  EXPECT_FALSE(setting("sync_backfill_downlink"));

  // A second switch-on finds the stored "true" and leaves new markers alone; so does switching off.
  auto c = db.connect();
  ASSERT_TRUE(c.exec("INSERT INTO settings(key, value) VALUES ('sync_backfill_uplink', 'x'), "
                     "('sync_backfill_downlink', 'y')"));
  ASSERT_TRUE(set_switch(true).ok);
  EXPECT_TRUE(markers_present());
  r = set_switch(false);
  EXPECT_EQ(r.value, false);
  // Switching off keeps the row and stores the text "false" instead of deleting it.
  EXPECT_EQ(setting("sensitive_plaintext_v2"), "false");
  EXPECT_FALSE(sensitive_v2_sender_gate().load());
  EXPECT_TRUE(markers_present());
}

TEST_F(TenantSwitch, RefusalsLeaveTheLocalStateAlone) {
  // Not logged in, then staff: refused before anything is sent.
  EXPECT_EQ(set_switch(true).value["message"], "权限拒绝: 角色未经过云端校验，请重新登录");
  // Staff and administrator both log in with std::nullopt as the second argument, so their
  // different answers must come from the token or the account id.
  ASSERT_TRUE(set_auth_token(tenant.staff[0].token, std::nullopt, tenant.staff[0].matcher_db_id));
  EXPECT_EQ(set_switch(true).value,
            (nlohmann::json{{"error", "FORBIDDEN"}, {"message", "权限拒绝: 只有主账号可以开关同步协议能力位"}}));

  ASSERT_TRUE(set_auth_token(tenant.admin.token, std::nullopt, tenant.admin.matcher_db_id));
  const std::string path = "/api/v1/tenant-features/sensitive-plaintext-v2";
  cloud.fault(path, 403, R"({"code":"FORBIDDEN","message":"no"})", 1);
  // A 403 from the cloud gets the same text as the local refusal of staff; the "no" in its body is
  // not shown.
  EXPECT_EQ(set_switch(true).value["message"], "权限拒绝: 只有主账号可以开关同步协议能力位");
  cloud.fault(path, 502, "bad gateway", 1);
  // Other statuses are reported as HTTP_ERROR, with the status and the body quoted after it.
  EXPECT_EQ(set_switch(true).value,
            (nlohmann::json{{"error", "HTTP_ERROR"}, {"message", "HTTP 错误: 云端拒绝写入租户特性 (HTTP 502): bad gateway"}}));
  cloud.stop();
  EXPECT_EQ(set_switch(true).value["message"], "HTTP 错误: 写入租户特性请求失败: Couldn't connect to server");

  EXPECT_FALSE(setting("sensitive_plaintext_v2"));
  EXPECT_FALSE(sensitive_v2_sender_gate().load());
  EXPECT_TRUE(markers_present());

  // The cloud is still stopped, yet the answer names the missing database, so the pool is looked
  // for before the request is tried.
  app.shared_pool->take();
  EXPECT_EQ(set_switch(true).value["message"], "配置错误: 数据库未初始化，请先登录");
}

TEST_F(TenantSwitch, TheCacheReadsOnlyTheExactStoredTrueAsOn) {
  const auto& pool = db.pool();
  // An unknown switch state writes no row at all, rather than caching it as off.
  cache_tenant_sensitive_switch(&pool, std::nullopt);
  EXPECT_FALSE(setting("sensitive_plaintext_v2"));

  // Both spellings count as off. Caching true over them is therefore a first switch-on: the
  // markers go and the row is rewritten as the exact "true".
  for (const char* stored : {"TRUE", "1"}) {
    SCOPED_TRACE(stored);
    auto c = db.connect();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('sensitive_plaintext_v2', ?)", stored));
    ASSERT_TRUE(c.exec("INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_backfill_uplink', 'x'), "
                       "('sync_backfill_downlink', 'y')"));
    sensitive_v2_sender_gate() = true;  // the flag does not decide when the row can be read
    cache_tenant_sensitive_switch(&pool, true);
    EXPECT_FALSE(markers_present());
    EXPECT_EQ(setting("sensitive_plaintext_v2"), "true");
  }

  // Without a pool only the flag changes.
  sensitive_v2_sender_gate() = false;
  cache_tenant_sensitive_switch(nullptr, true);
  EXPECT_TRUE(sensitive_v2_sender_gate().load());
}

TEST_F(TenantSwitch, AFailedWriteOrMarkerDeletionIsOnlyLogged) {
  const auto& pool = db.pool();
  auto c = db.connect();
  // The triggers make SQLite refuse just two writes: deleting the uplink marker and inserting the
  // switch row. One call then meets both failures, which shows that a failed row write does not
  // keep the marker deletion from being tried.
  ASSERT_TRUE(c.exec("CREATE TRIGGER hold_uplink BEFORE DELETE ON settings WHEN old.key = 'sync_backfill_uplink' "
                     "BEGIN SELECT RAISE(ABORT, 'uplink held'); END"));
  ASSERT_TRUE(c.exec("CREATE TRIGGER hold_switch BEFORE INSERT ON settings WHEN new.key = 'sensitive_plaintext_v2' "
                     "BEGIN SELECT RAISE(ABORT, 'switch held'); END"));
  log::Capture capture;
  cache_tenant_sensitive_switch(&pool, true);
  EXPECT_TRUE(sensitive_v2_sender_gate().load());  // the flag follows even when the row cannot be written
  EXPECT_FALSE(setting("sensitive_plaintext_v2"));
  EXPECT_TRUE(capture.contains("[Sync] 写租户开关缓存失败（不拦本次应用）: 写入设置 sensitive_plaintext_v2 失败: "));
  EXPECT_TRUE(capture.contains("[Sync] 开闸后清回填标记失败（下次登录仍会重试）: 清回填标记 sync_backfill_uplink 失败: "));
  EXPECT_TRUE(markers_present());  // the second marker is not attempted after the first failed
}

}  // namespace
}  // namespace corvalen::test
