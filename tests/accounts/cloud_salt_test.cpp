// The cloud salt end to end: device registration within the limit, the fetch and every answer the
// cloud can give, the disk copy that survives a restart, and the tenant switch reaching another
// device through the fetch.
#include <gtest/gtest.h>

#include "commands/cloud_salt/device_id.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/rbac/rbac.hpp"
#include "commands/tenant_features/tenant_features.hpp"
#include "domain/sensitive.hpp"
#include "domain/identity.hpp"
#include "domain/salt.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "keys/master_key.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class CloudSalt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it would undo the login, the data directory and the account
    // binding made below.
    reset_process_state();
    tenant = cloud.create_tenant("王老板", {"李红娘"});
    ASSERT_TRUE(set_auth_token(tenant.admin.token, std::nullopt, tenant.admin.matcher_db_id));
    crypto::set_crypto_data_dir(db.data_dir());
    bind_salt_account(tenant.admin.matcher_db_id);
  }
  void TearDown() override { reset_process_state(); }
  static void reset_process_state() {
    clear_identity_cache();
    unbind_salt_account();
    crypto::clear_crypto_data_dir();
    sensitive_v2_sender_gate() = false;
  }

  IpcReply fetch(const std::string& token, const std::string& suffix = "") {
    // The suffix lets a test add slashes to the base address, which the command has to tolerate.
    return invoke(app, "fetch_cloud_salt", {{"apiBaseUrl", cloud.base_url() + suffix}, {"authToken", token}});
  }
  IpcReply register_device(const std::string& token, std::optional<std::string> platform = std::nullopt) {
    nlohmann::json args = {{"apiBaseUrl", cloud.base_url() + "//"}, {"authToken", token}};
    // Without a platform the argument is left out altogether, so the command's own default is
    // exercised.
    if (platform) args["platform"] = *platform;
    return invoke(app, "register_device", args);
  }
  // Registers a device of another installation directly with the cloud.
  void register_other_device(const std::string& token, const std::string& id) {
    http::Client client;
    nlohmann::json body = {{"device_id", id}, {"device_name", "other"}, {"platform", "desktop"}, {"public_key", "x"}};
    auto r = client.send({"POST", cloud.base_url() + "/api/v1/auth/register-device",
                          {{"Authorization", "Bearer " + token}}, body.dump()});
    ASSERT_TRUE(r && r->status == 200);
  }
  std::filesystem::path cache_file() const { return db.data_dir() / kSaltCacheFile; }
  std::int64_t audit_rows(const char* type) {
    // A new connection for each count lets a polling caller see rows committed since its last
    // look.
    auto c = db.connect();
    return c.query_int("SELECT COUNT(*) FROM audit_log WHERE event_type = ?", type).value().value_or(0);
  }

  // The order of these members matters, since they are built from top to bottom and destroyed in
  // reverse. The isolated home has to exist before anything that may write to it, the proxy
  // variable takes its value from the running cloud, and the database is built on the app.
  IsolatedHome home;
  CloudStandIn cloud;
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app, 1};
  CloudTenant tenant;
};

TEST_F(CloudSalt, ARegisteredDeviceGetsTheSaltWhichSurvivesARestartThroughTheDiskCopy) {
  // A device the cloud does not know is an ordinary answer with a deviceError, not a failed
  // command, so ok is true and available is false.
  auto unregistered = fetch(tenant.admin.token);
  ASSERT_TRUE(unregistered.ok) << unregistered.value;
  EXPECT_EQ(unregistered.value, (ReplyJson{{"available", false}, {"expired", false}, {"revoked", false},
                                           {"expiresAt", nullptr}, {"deviceError", "device_not_registered"}}));

  auto registered = register_device(tenant.admin.token);
  ASSERT_TRUE(registered.ok) << registered.value;
  EXPECT_EQ(registered.value["deviceId"], device_id_or_create().value());
  EXPECT_EQ(registered.value["deviceName"], "Desktop 设备");
  EXPECT_FALSE(registered.value.contains("deviceLimitReached"));
  EXPECT_FALSE(registered.value.contains("devices"));

  auto fetched = fetch(tenant.admin.token, "//");
  ASSERT_TRUE(fetched.ok) << fetched.value;
  EXPECT_EQ(fetched.value["available"], true);
  EXPECT_EQ(fetched.value["revoked"], false);
  EXPECT_FALSE(fetched.value.contains("deviceError"));
  auto salt = current_cloud_salt();
  ASSERT_TRUE(salt.has_value());

  // The file: four members in order, compact, for this account.
  auto text = read_file(cache_file());
  // An ordered parse keeps the members as the file has them. The plain json type sorts its keys,
  // and as the expected names are in alphabetical order, it would hide a wrong order in the file.
  auto file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "device_key", "encrypted_salt", "expires_at"}));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(file["account_id"], tenant.admin.matcher_db_id);
  EXPECT_EQ(file["encrypted_salt"].get<std::string>().size(), 124u);
  EXPECT_FALSE(std::filesystem::exists(cache_file().string() + ".tmp"));

  // The audit row and the security event may arrive after the reply, so both are polled for
  // instead of being read once.
  EXPECT_TRUE(eventually([&] { return audit_rows("salt.fetch") == 1; }));
  EXPECT_TRUE(eventually([&] { return cloud.security_events().size() == 1; }));

  // A restart: nothing in memory, the master key back from the credential store.
  unbind_salt_account();
  // Dropping the cached keys as well as the salt means the load below cannot succeed from memory:
  // it has to decrypt the file with a master key obtained anew.
  crypto::clear_key_caches();
  EXPECT_EQ(invoke(app, "load_salt_from_disk").value["available"], false);  // no account bound yet
  bind_salt_account(tenant.admin.matcher_db_id);
  auto loaded = invoke(app, "load_salt_from_disk");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value["available"], true);
  EXPECT_EQ(loaded.value["expiresAt"], file["expires_at"]);
  // The salt is compared with the one fetched before the restart, which proves that the file was
  // decrypted to the same value and not merely accepted.
  EXPECT_EQ(current_cloud_salt().value(), *salt);
}

TEST_F(CloudSalt, TheDeviceLimitAnswersWithTheAccountsDevices) {
  // The limit of 1 is used up by the other device, so this installation's registration is the one
  // refused.
  auto small = cloud.create_tenant("赵老板", {}, 1);
  register_other_device(small.admin.token, "other-device");

  auto r = register_device(small.admin.token, "windows");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["deviceId"], device_id_or_create().value());
  EXPECT_EQ(r.value["deviceName"], nullptr);
  EXPECT_EQ(r.value["created"], nullptr);
  EXPECT_EQ(r.value["deviceLimitReached"], true);
  ASSERT_EQ(r.value["devices"].size(), 1u);
  EXPECT_EQ(r.value["devices"][0]["deviceId"], "other-device");
  EXPECT_EQ(r.value["devices"][0]["revoked"], false);

  auto fetched = fetch(small.admin.token);
  EXPECT_EQ(fetched.value["deviceError"], "device_limit");
  EXPECT_EQ(fetched.value["available"], false);

  // When the list itself fails the registration still answers, without "devices".
  cloud.fault("/api/v1/auth/devices", 500, "busy", 1);
  r = register_device(small.admin.token);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["deviceLimitReached"], true);
  EXPECT_FALSE(r.value.contains("devices"));

  auto listed = invoke(app, "list_devices", {{"apiBaseUrl", cloud.base_url() + "/"}, {"authToken", small.admin.token}});
  ASSERT_TRUE(listed.ok) << listed.value;
  // Still one entry: the two refused registrations added no device.
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["platform"], "desktop");
}

TEST_F(CloudSalt, ARevokedSaltEmptiesTheProcessCacheButKeepsTheDiskCopy) {
  ASSERT_TRUE(register_device(tenant.admin.token).ok);
  ASSERT_EQ(fetch(tenant.admin.token).value["available"], true);
  ASSERT_TRUE(std::filesystem::exists(cache_file()));

  cloud.revoke_salt(tenant.admin.matcher_db_id);
  auto r = fetch(tenant.admin.token);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value,
            (ReplyJson{{"available", false}, {"expired", false}, {"revoked", true}, {"expiresAt", nullptr}}));
  // The status reads the salt held in memory, which the revocation emptied, while the file from
  // the first fetch stays in place.
  EXPECT_EQ(invoke(app, "get_salt_status").value["available"], false);
  EXPECT_TRUE(std::filesystem::exists(cache_file()));

  // A 401 without the revocation code reads as an expired salt.
  r = fetch(cloud.token(tenant.admin.matcher_db_id, -5));
  EXPECT_EQ(r.value, (ReplyJson{{"available", false}, {"expired", true}, {"revoked", false}, {"expiresAt", nullptr}}));
}

TEST_F(CloudSalt, EachReplyOfTheCloudGivesItsAnswer) {
  ASSERT_TRUE(register_device(tenant.admin.token).ok);
  ASSERT_EQ(fetch(tenant.admin.token).value["available"], true);
  // This salt is the reference for the loop below: a refused reply must leave the salt in memory
  // as it was.
  auto kept = current_cloud_salt().value();
  const std::string path = "/api/v1/auth/db-salt";
  const std::string hex64(64, 'a');

  struct Case {
    int status;
    std::string body;
    // The salt has to be 64 hex digits for 32 bytes. With 62 digits it decodes to 31 bytes and
    // fails on length; with 63 the last digit has no partner and the decoding itself fails. The
    // date with a space and no offset is not RFC 3339, and a missing expiry is refused as well.
    std::string error;  // the rejection's message, or "" for an accepted answer
  } refused[] = {
      {200, R"({"salt":")" + std::string(62, 'a') + R"(","expires_at":"2030-01-01T00:00:00Z"})", "加密错误: salt 必须是 32 字节"},
      {200, R"({"salt":")" + std::string(63, 'a') + R"(","expires_at":"2030-01-01T00:00:00Z"})", "加密错误: salt hex 解码失败: "},
      {200, R"({"salt":")" + hex64 + R"(","expires_at":"2030-01-01 08:00:00"})", "错误: expires_at 解析失败: "},
      {200, R"({"salt":")" + hex64 + R"("})", "HTTP 错误: 解析 cloud_salt 响应失败: missing field `expires_at`"},
      {200, "<html>", "HTTP 错误: 解析 cloud_salt 响应失败: "},
      {500, "busy", "HTTP 错误: 获取 cloud_salt 失败 (HTTP 500): busy"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    cloud.fault(path, c.status, c.body, 1);
    auto r = fetch(tenant.admin.token);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"].get<std::string>().rfind(c.error, 0), 0u) << r.value;
    EXPECT_EQ(current_cloud_salt().value(), kept);
  }

  struct Device {
    std::string body;
    std::string error;
  } devices[] = {{R"({"code":"NO_SALT_SEED"})", "device_not_registered"},
                 {R"({"code":"DEVICE_LIMIT_REACHED"})", "device_limit"},
                 {"not json", "device_forbidden"}};
  for (const auto& d : devices) {
    cloud.fault(path, 403, d.body, 1);
    log::Capture capture;
    // Known codes in a 403 map to their own device error; a body that cannot be read falls to
    // device_forbidden. The capture is created before this call so that it sees the log line,
    // which quotes the body in full.
    EXPECT_EQ(fetch(tenant.admin.token).value["deviceError"], d.error);
    EXPECT_TRUE(capture.contains("[salt] 403 from db-salt: device_id=" + device_id_or_create().value() + ", body=" + d.body));
  }

  // A revoked salt in a success reply is stored and reported; the expiry comes back as received.
  cloud.fault(path, 200,
              R"({"salt":")" + std::string(64, 'B') +
                  R"(","expires_at":"2030-01-01T08:00:00+08:00","revoked":true,"tenant_features":{}})",
              1);
  // The gate is opened first so that finding it closed after the fetch proves that the reply
  // changed it.
  sensitive_v2_sender_gate() = true;
  auto r = fetch(tenant.admin.token);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (ReplyJson{{"available", true}, {"expired", false}, {"revoked", true},
                                {"expiresAt", "2030-01-01T08:00:00+08:00"}}));
  // The fetch returned the expiry text untouched, but the status gives it in UTC: 08:00 at +08:00
  // is 00:00 at +00:00.
  EXPECT_EQ(invoke(app, "get_salt_status").value["expiresAt"], "2030-01-01T00:00:00+00:00");
  EXPECT_FALSE(sensitive_v2_sender_gate().load());  // tenant_features {} reads as off
  // The fetch at the start of the test already wrote a salt.fetch row, so the newest one is read,
  // and polled until it shows the revoked payload.
  EXPECT_TRUE(eventually([&] {
    auto c = db.connect();
    return c.query_text("SELECT payload FROM audit_log WHERE event_type = 'salt.fetch' ORDER BY created_at DESC LIMIT 1")
               .value() == std::optional<std::string>(R"({"revoked":true})");
  }));
}

TEST_F(CloudSalt, AnUnreachableCloudIsAnErrorAndIsRecorded) {
  cloud.stop();
  auto r = fetch(tenant.admin.token);
  ASSERT_FALSE(r.ok);
  // The whole reply is compared, including the connection error's text, so this check depends on
  // the HTTP library's wording.
  EXPECT_EQ(r.value, (ReplyJson{{"error", "HTTP_ERROR"},
                                {"message", "HTTP 错误: 获取 cloud_salt 请求失败: Couldn't connect to server"}}));
  // A failed fetch is recorded under its own event type, apart from salt.fetch.
  EXPECT_TRUE(eventually([&] { return audit_rows("salt.fetch.failure") == 1; }));
}

TEST_F(CloudSalt, TheAdministratorsSwitchReachesAStaffDeviceThroughItsFetch) {
  ASSERT_TRUE(invoke(app, "set_sensitive_plaintext_v2", {{"enabled", true}}).ok);
  // One process and one database play both devices. Closing the gate and deleting the setting
  // remove what the administrator's call left locally, so the staff fetch can learn the switch
  // only from the cloud.
  sensitive_v2_sender_gate() = false;
  {
    auto c = db.connect();
    ASSERT_TRUE(c.exec("DELETE FROM settings WHERE key = 'sensitive_plaintext_v2'"));
  }
  const auto& staff = tenant.staff[0];
  // Login and salt binding both move to the staff account, and the device is registered again with
  // the staff token before the fetch.
  ASSERT_TRUE(set_auth_token(staff.token, std::nullopt, staff.matcher_db_id));
  bind_salt_account(staff.matcher_db_id);
  ASSERT_TRUE(register_device(staff.token).ok);
  ASSERT_EQ(fetch(staff.token).value["available"], true);
  EXPECT_TRUE(sensitive_v2_sender_gate().load());
  auto c = db.connect();
  // The fetch has to write the setting to the database as well as open the gate in memory.
  EXPECT_EQ(c.query_text("SELECT value FROM settings WHERE key = 'sensitive_plaintext_v2'").value(), "true");
}

}  // namespace
}  // namespace corvalen::test
