// Device registration and the device list as the cloud's replies vary: both spellings of the
// reply's keys, refusals that are not the device limit, list entries without optional members,
// and the public key that the registration carries before and after the role is confirmed.
#include <gtest/gtest.h>

#include "commands/cloud_salt/device_id.hpp"
#include "commands/rbac/rbac.hpp"
#include "db/sqlite.hpp"
#include "domain/identity.hpp"
#include "platform/credential_store.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"

namespace corvalen::test {
namespace {

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_identity_cache();
    tenant = cloud.create_tenant("王老板");
  }
  void TearDown() override { clear_identity_cache(); }

  IpcReply register_device() {
    return invoke(app, "register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", tenant.admin.token}});
  }
  IpcReply list_devices() {
    return invoke(app, "list_devices", {{"apiBaseUrl", cloud.base_url()}, {"authToken", tenant.admin.token}});
  }
  // The public key the cloud keeps for this installation's device.
  std::string registered_public_key() {
    auto conn = db::Connection::open(cloud.data_dir() / "cloud.db").value();
    return conn.query_text("SELECT public_key FROM devices WHERE device_id = ?", device_id_or_create().value())
        .value()
        .value_or("");
  }

  IsolatedHome home;
  CloudStandIn cloud;
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  CloudTenant tenant;
};

TEST_F(Devices, TheRegistrationReplyIsReadInEitherSpellingButNotInBoth) {
  const std::string path = "/api/v1/auth/register-device";
  cloud.fault(path, 200, R"({"device_id":"d-1","device_name":"n","device_limit_reached":false,"extra":1})", 1);
  auto r = register_device();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire, R"({"deviceId":"d-1","deviceName":"n","created":null,"deviceLimitReached":false})");

  cloud.fault(path, 200, R"({"deviceId":"d-1","device_id":"d-1"})", 1);
  r = register_device();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"].get<std::string>().rfind("HTTP 错误: 解析注册设备响应失败: ", 0), 0u) << r.value;

  // A refusal other than the device limit is a failure naming the status and the whole body.
  for (const std::string body : {R"({"code":"DEVICE_NOT_REGISTERED"})", "not json"}) {
    cloud.fault(path, 403, body, 1);
    r = register_device();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, (ReplyJson{{"error", "HTTP_ERROR"}, {"message", "HTTP 错误: 注册设备失败 (HTTP 403): " + body}}));
  }
}

TEST_F(Devices, ListEntriesWithoutOptionalMembersReachThePageAsNull) {
  const std::string path = "/api/v1/auth/devices";
  cloud.fault(path, 200, R"({"devices":[{"device_id":"a"},{"deviceId":"b","revoked":true,"last_seen_at":"x"}]})", 1);
  auto r = list_devices();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire,
            R"([{"deviceId":"a","deviceName":null,"platform":null,"revoked":null,"lastSeenAt":null,"created":null},)"
            R"({"deviceId":"b","deviceName":null,"platform":null,"revoked":true,"lastSeenAt":"x","created":null}])");

  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {500, "busy", "HTTP 错误: 获取设备列表失败 (HTTP 500): busy"},
      {200, R"({"list":[]})", "HTTP 错误: 解析设备列表响应失败: missing field `devices`"},
      {200, R"({"devices":[{"deviceName":"x"}]})", "HTTP 错误: 解析设备列表响应失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.fault(path, c.status, c.body, 1);
    r = list_devices();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"].get<std::string>().rfind(c.message, 0), 0u) << r.value;
  }
}

TEST_F(Devices, BeforeTheRoleIsConfirmedTheDeviceIdStandsInForTheIdentityKey) {
  ASSERT_TRUE(register_device().ok);
  EXPECT_EQ(registered_public_key(), "ed25519:" + device_id_or_create().value());

  // Confirmed, but the account has no identity key in the credential store: still the fallback.
  ASSERT_TRUE(set_auth_token(tenant.admin.token, std::nullopt, tenant.admin.matcher_db_id));
  ASSERT_TRUE(register_device().ok);
  EXPECT_EQ(registered_public_key(), "ed25519:" + device_id_or_create().value());

  // With the account's identity key stored, its public half goes in Base64.
  crypto::Key32 seed(crypto::random_bytes(32));
  ASSERT_TRUE(platform::credential_store()
                  .entry("qvx_ai_match_sync_identity", fmt::format("matchmaker_{}", tenant.admin.matcher_db_id))
                  ->set_password(crypto::hex_encode(seed.view())));
  ASSERT_TRUE(register_device().ok);
  auto key = registered_public_key();
  EXPECT_EQ(key, "ed25519:" + crypto::base64_encode(crypto::ed25519_public_of(seed).value()));
  EXPECT_EQ(key.size(), 52u);
}

// The cloud keeps what a registration sends for every later list of the account's devices: a text
// of the body past 512 bytes is refused and nothing is kept, one of 512 bytes is.
TEST_F(Devices, TheCloudRefusesARegistrationWhoseTextsPassTheirBound) {
  auto post = [&](const std::string& key, std::size_t bytes) {
    nlohmann::json body = {{"device_id", "d-bound"}, {"device_name", "n"}, {"platform", "p"}, {"public_key", "k"}};
    body[key] = std::string(bytes, 'x');
    return http::shared_http_client().send({"POST", cloud.base_url() + "/api/v1/auth/register-device",
                                            {{"Authorization", "Bearer " + tenant.admin.token},
                                             {"Content-Type", "application/json"}},
                                            body.dump()});
  };
  for (const std::string key : {"device_id", "device_name", "platform", "public_key"}) {
    SCOPED_TRACE(key);
    auto refused = post(key, 513);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(nlohmann::json::parse(refused->body).value("message", ""), key + " exceeds 512 bytes");
    auto listed = list_devices();
    ASSERT_TRUE(listed.ok) << listed.wire;
    EXPECT_EQ(listed.value.size(), 0u) << listed.wire;
  }
  auto kept = post("platform", 512);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
  auto listed = list_devices();
  ASSERT_EQ(listed.value.size(), 1u) << listed.wire;
  EXPECT_EQ(listed.value[0]["platform"], std::string(512, 'x'));
}

}  // namespace
}  // namespace corvalen::test
