// The public-key directory client against the relay of corvalen-cloud on a loopback port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/short_pauses.hpp"
#include "sync/key_directory.hpp"

namespace corvalen::test {
namespace {

using crypto::Bytes;

Bytes counting_bytes(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

class KeyDirectoryTest : public ::testing::Test {
 protected:
  KeyDirectoryTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        token("SYNC_JWT_TOKEN", tenant.admin.token) {}

  std::int64_t admin() const { return tenant.admin.matcher_db_id; }
  std::int64_t staff() const { return tenant.staff.at(0).matcher_db_id; }
  std::string keys_path(std::int64_t id) const { return "/api/sync/public-keys/" + std::to_string(id); }


  // The order of these members matters, since they are initialized as declared: the tenant is
  // created on the running cloud, proxy needs its base_url and token needs the tenant's login.
  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  ScopedEnv token;
  ShortPauses pauses;
};

TEST_F(KeyDirectoryTest, PublishedKeysReadBackWithFingerprintAndCreationTime) {
  auto identity = crypto::ed25519_generate();
  auto ephemeral = crypto::x25519_generate();
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin()));

  auto keys = sync::fetch_public_keys(admin());
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->identity_public_key, Bytes(identity.public_key.begin(), identity.public_key.end()));
  EXPECT_EQ(keys->ephemeral_public_key, Bytes(ephemeral.public_key.begin(), ephemeral.public_key.end()));
  EXPECT_FALSE(keys->ephemeral_key_created_at.empty());

  // Another account of the agency reads the same entry; the pair form drops only the time.
  ScopedEnv as_staff("SYNC_JWT_TOKEN", tenant.staff[0].token);
  auto pair = sync::fetch_receiver_keys_task(admin());
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->first, keys->identity_public_key);
  EXPECT_EQ(pair->second, keys->ephemeral_public_key);
  // The fingerprint covers the identity key alone, so a new ephemeral key leaves it unchanged.
  EXPECT_EQ(sync::key_fingerprint(identity.public_key), crypto::hex_encode(crypto::sha256(identity.public_key)));
}

TEST(KeyDirectoryBody, UploadBodyHasItsMembersInNameOrder) {
  // The two keys have no byte in common (00 to 1f and 20 to 3f), so swapped members would show in
  // the text.
  auto body = sync::public_keys_upload_body(counting_bytes(0x00, 32), counting_bytes(0x20, 32), 7);
  EXPECT_EQ(body,
            "{\"ephemeral_public_key\":\"202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\","
            "\"identity_public_key\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\","
            "\"key_fingerprint\":\"" +
                sync::key_fingerprint(counting_bytes(0x00, 32)) + "\",\"matchmaker_id\":7}");
}

TEST_F(KeyDirectoryTest, AnAccountWithoutKeysIsNotRegistered) {
  auto keys = sync::fetch_public_keys(staff());
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().not_registered());

  // The receiver form turns the not_registered error into a text that starts with a tag, and the
  // task form below must hand on exactly the same text.
  auto receiver = sync::fetch_receiver_public_keys(staff());
  ASSERT_FALSE(receiver);
  EXPECT_EQ(receiver.error(),
            "receiver_public_keys_missing: 收件人 " + std::to_string(staff()) + " 尚未注册公钥（HTTP 404）");
  EXPECT_EQ(sync::fetch_receiver_keys_task(staff()).error(), receiver.error());
}

TEST_F(KeyDirectoryTest, MalformedDirectoryRepliesFailInOrder) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // the whole text, or its start when it ends with "*"
  };
  const std::string ok_key(64, 'a');
  // The cases follow the order of the checks: HTTP status, parsing, presence of the identity key,
  // then of the ephemeral key, then decoding in the same order. A member of the wrong type, such
  // as the number 7, counts as missing.
  const std::vector<Case> cases = {
      {403, R"({"code":"FORBIDDEN"})", "Failed to fetch public keys: HTTP 403 Forbidden"},
      {503, "", "Failed to fetch public keys: HTTP 503 Service Unavailable"},
      {200, "[]", "Missing identity_public_key"},
      {200, "{}", "Missing identity_public_key"},
      {200, "not json", "Failed to parse response: *"},
      {200, R"({"identity_public_key":7,"ephemeral_public_key":"00"})", "Missing identity_public_key"},
      {200, R"({"identity_public_key":"00"})", "Missing ephemeral_public_key"},
      {200, R"({"identity_public_key":"abc","ephemeral_public_key":"00"})",
       "Failed to decode identity key: Odd number of digits"},
      {200, R"({"identity_public_key":"00","ephemeral_public_key":"0g"})",
       "Failed to decode ephemeral key: Invalid character*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The fault lasts for one request. If the fetch retried, its second request would reach the
    // real entry, get a 404 and set not_registered, so these cases also hold the fetch to a single
    // attempt.
    cloud.fault(keys_path(staff()), c.status, c.body, 1);
    auto keys = sync::fetch_public_keys(staff());
    ASSERT_FALSE(keys);
    EXPECT_FALSE(keys.error().not_registered());
    // Where the text ends in the parser's or decoder's own wording, only the part before the star
    // is compared.
    if (c.message.ends_with('*'))
      EXPECT_TRUE(keys.error().message.starts_with(c.message.substr(0, c.message.size() - 1))) << keys.error().message;
    else
      EXPECT_EQ(keys.error().message, c.message);
  }
}

TEST_F(KeyDirectoryTest, LenientRepliesKeepWhatTheRelaySent) {
  // Upper-case hex, a 31-byte key, and a creation time that is null, a number or absent.
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const std::string short_key(62, 'b');
  for (const std::string created : {"null", "5", ""}) {
    SCOPED_TRACE(created);
    // The time is pasted in as raw JSON, so null and 5 arrive unquoted, and the empty string
    // leaves the member out. All three must read back as an empty time.
    std::string body = R"({"identity_public_key":")" + upper + R"(","ephemeral_public_key":")" + short_key + "\"" +
                       (created.empty() ? "" : ",\"ephemeral_key_created_at\":" + created) + "}";
    cloud.fault(keys_path(staff()), 200, body, 1);
    auto keys = sync::fetch_public_keys(staff());
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->identity_public_key, counting_bytes(0, 32));
    // 62 hex digits decode to 31 bytes: the fetch does not check key lengths, so whoever uses the
    // key must.
    EXPECT_EQ(keys->ephemeral_public_key.size(), 31u);
    EXPECT_EQ(keys->ephemeral_key_created_at, "");
  }
}

TEST_F(KeyDirectoryTest, UploadRetriesOnlyWhatMayPass) {
  auto identity = crypto::ed25519_generate();
  auto ephemeral = crypto::x25519_generate();
  const std::string path = "/api/sync/public-keys";

  // The stand-in logs a routed request before it replies, so the counts after each call are final.
  // A 4xx is sent once.
  cloud.fault(path, 409, std::nullopt, 1);
  auto conflict = sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Failed to upload public keys: HTTP 409 Conflict");
  EXPECT_EQ(cloud.requests("POST", path), 1u);

  // Two server errors, then the relay takes it.
  cloud.fault(path, 503, std::nullopt, 2);
  EXPECT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin()));
  // The count runs on through the whole test: one request for the 409, then two 503 replies and
  // the accepted upload, 1 + 3 = 4.
  EXPECT_EQ(cloud.requests("POST", path), 4u);
  EXPECT_TRUE(sync::fetch_public_keys(admin()));

  // A relay that keeps failing sees three attempts.
  cloud.fault(path, 503);
  auto failing = sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Failed to upload public keys after 3 retries: HTTP 503 Service Unavailable");
  // Without a count the fault stays in place, so all three attempts fail: 4 + 3 = 7.
  EXPECT_EQ(cloud.requests("POST", path), 7u);
  // Each failing run paused 1 s and then 2 s; the 4xx did not pause.
  using std::chrono::milliseconds;
  // Pauses lie between attempts, so three attempts give two pauses and none follows the last
  // failure.
  EXPECT_EQ(pauses.requested(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(1000),
                                                           milliseconds(2000)}));
}

TEST_F(KeyDirectoryTest, RelayRefusesForeignKeysAndOtherAgencies) {
  auto identity = crypto::ed25519_generate();
  auto ephemeral = crypto::x25519_generate();
  // Publishing under another account's id.
  auto foreign = sync::upload_public_keys(identity.public_key, ephemeral.public_key, staff());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Failed to upload public keys: HTTP 403 Forbidden");
  EXPECT_FALSE(sync::fetch_public_keys(staff()));

  // A fingerprint that does not belong to the identity key.
  http::Request bad;
  bad.method = "POST";
  bad.url = cloud.base_url() + "/api/sync/public-keys";
  bad.headers = {bearer_header(tenant.admin.token), {"Content-Type", "application/json"}};
  // Starts from the client's own body and changes one member, so the 400 can only come from the
  // fingerprint. It is sent by hand because upload_public_keys takes no fingerprint from its
  // caller.
  auto body = nlohmann::json::parse(sync::public_keys_upload_body(identity.public_key, ephemeral.public_key, admin()));
  body["key_fingerprint"] = std::string(64, '0');
  bad.body = body.dump();
  auto reply = http_client().send(bad);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);

  // Another agency sees neither the keys nor whether they exist.
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin()));
  auto other = cloud.create_tenant("赵老板");
  ScopedEnv as_other("SYNC_JWT_TOKEN", other.admin.token);
  auto keys = sync::fetch_public_keys(admin());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "Failed to fetch public keys: HTTP 403 Forbidden");

}

TEST_F(KeyDirectoryTest, EphemeralCreationTimeMovesOnlyWithTheKey) {
  auto identity = crypto::ed25519_generate();
  auto ephemeral = crypto::x25519_generate();
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin()));
  // A fixed past time makes both outcomes visible: uploading the same pair must keep it, and a new
  // ephemeral key must replace it. Two fresh timestamps could lie too close together to tell
  // apart.
  cloud.set_sync_key_created_at(admin(), "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin()));
  EXPECT_EQ(sync::fetch_public_keys(admin())->ephemeral_key_created_at, "2026-01-01T00:00:00+00:00");

  auto rotated = crypto::x25519_generate();
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, rotated.public_key, admin()));
  EXPECT_NE(sync::fetch_public_keys(admin())->ephemeral_key_created_at, "2026-01-01T00:00:00+00:00");

  cloud.forget_sync_keys(admin());
  EXPECT_TRUE(sync::fetch_public_keys(admin()).error().not_registered());
}

// A listening socket that never accepts: connections complete in the kernel's queue and no reply
// ever comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(KeyDirectoryTest, ARelayThatNeverAnswersEndsAsATransportFailure) {
  SilentListener silent;
  ScopedEnv to_silent("CLOUD_PROXY_URL", silent.url());
  auto saved = relay_time_limits();
  set_relay_time_limits({std::chrono::milliseconds(500), std::chrono::milliseconds(700)});
  auto keys = sync::fetch_public_keys(admin());
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would run with the short limits.
  set_relay_time_limits(saved);
  ASSERT_FALSE(keys);
  EXPECT_FALSE(keys.error().not_registered());
  EXPECT_TRUE(keys.error().message.starts_with("Failed to fetch public keys: ")) << keys.error().message;
  // A transport failure shares the prefix of an HTTP error but carries no status. Together with
  // not_registered being false, this keeps a silent relay from being taken for an account without
  // keys.
  EXPECT_FALSE(keys.error().message.starts_with("Failed to fetch public keys: HTTP"));
}

}  // namespace
}  // namespace corvalen::test
