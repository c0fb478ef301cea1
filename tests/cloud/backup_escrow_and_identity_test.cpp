// The stand-in's backup-password and master-key escrows and matchmaker identity paths, as the
// desktop uses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/db_lifecycle/escrow_upload.hpp"
#include "support/cloud_stand_in.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// Sends one request and hands back the reply whatever its status, so that refusals can be checked
// like successes. No token means no Authorization header at all, and a null body means neither a
// body nor a Content-Type. A failed exchange fails the test and returns an empty response. The
// backup and identity tests go through here; the master-key test uses its own client because it
// also sends X-Device-Id.
http::Response send(const CloudStandIn& cloud, const std::string& method, const std::string& path,
                    const std::optional<std::string>& token, const json& body = nullptr) {
  http::Client client;
  http::Headers headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : http::Response{};
}

TEST(CloudBackupEscrow, AnUploadWithoutTokenIsRecoveredByAnAdministratorOnly) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘"});

  auto key = send(cloud, "GET", "/api/escrow/public-key", std::nullopt);
  ASSERT_EQ(key.status, 200) << key.body;
  auto pem = json::parse(key.body)["public_key"].get<std::string>();
  // Sealed with RSA-OAEP under the public key just fetched, so opening it takes the service's
  // private key. The password travels as "encrypted_aes_key" and comes back as "aes_key".
  auto sealed = crypto::rsa_oaep_sha256_encrypt(pem, crypto::as_bytes("备份口令"));
  ASSERT_TRUE(sealed);
  // 64 lower-case hex digits, the length of a SHA-256 digest written in hex.
  const std::string digest(64, 'c');
  auto up = send(cloud, "POST", "/api/escrow/escrow", std::nullopt,
                 {{"encrypted_aes_key", crypto::base64_encode(*sealed)}, {"backup_file_hash", digest}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto id = json::parse(up.body)["escrow_id"].get<std::string>();

  const json recover_body = {{"escrow_id", id}, {"reason", "桌面端托管凭证恢复"}};
  // The same body is sent three times, so the token alone decides: none gives 401, a staff
  // member's 403, the administrator's 200.
  EXPECT_EQ(send(cloud, "POST", "/api/escrow/recover", std::nullopt, recover_body).status, 401);
  EXPECT_EQ(send(cloud, "POST", "/api/escrow/recover", tenant.staff[0].token, recover_body).status, 403);
  auto back = send(cloud, "POST", "/api/escrow/recover", tenant.admin.token, recover_body);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body)["aes_key"], "备份口令");
  auto unknown = send(cloud, "POST", "/api/escrow/recover", tenant.admin.token, {{"escrow_id", "nope"}});
  EXPECT_EQ(unknown.status, 404);

  // A password not sealed under the service's key, or a malformed digest, is refused.
  EXPECT_EQ(send(cloud, "POST", "/api/escrow/escrow", std::nullopt,
                 {{"encrypted_aes_key", crypto::base64_encode(crypto::as_bytes("plain"))}, {"backup_file_hash", digest}})
                .status,
            400);
  // This time the password is properly sealed, so the 400 has to come from the digest.
  EXPECT_EQ(send(cloud, "POST", "/api/escrow/escrow", std::nullopt,
                 {{"encrypted_aes_key", crypto::base64_encode(*sealed)}, {"backup_file_hash", "ABC"}})
                .status,
            400);
}

// Every computer's login escrows its master key: the service keeps the last twenty an account
// escrowed, a key escrowed again counting as the newest, and hands them back newest first, each
// hand-back one of the three recoveries an hour that the current key's recovery counts too.
TEST(CloudMasterKeyEscrow, TheLastTwentyKeysComeBackNewestFirstEachListARecovery) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板");
  const std::string& token = tenant.admin.token;
  http::Client client;
  const http::Headers auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                           {"X-Device-Id", "dev-1"}};
  // Registers "dev-1" before the first upload; the header and the uploads name the same device.
  auto registered = client.send({"POST", cloud.base_url() + "/api/v1/auth/register-device", auth,
                                 R"({"device_id":"dev-1","device_name":"前台","platform":"linux"})"});
  ASSERT_TRUE(registered && registered->status == 200) << (registered ? registered->body : registered.error().message);

  // Fills all 32 bytes with `i`, which makes the keys easy to tell apart: key(5) in hex is "05"
  // repeated 32 times.
  auto key = [](int i) {
    crypto::Bytes bytes(32, static_cast<std::uint8_t>(i));
    return crypto::Key32(bytes);
  };
  auto hex = [&](int i) { return crypto::hex_encode(key(i).view()); };
  // Keys 1..22, then key 5 again: 22, 21, ... are the newest, and 5 before them all.
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 5}) {
    auto up = upload_master_key_to_escrow(cloud.base_url(), token, "dev-1", key(i), tenant.admin.matcher_db_id);
    ASSERT_TRUE(up) << i << ": " << up.error();
  }
  // The expected list is 5, then 22 down to 6, which makes 18 keys, then 4 and 3 to reach 20. The
  // loop skips 5 because it is already in front and would otherwise be expected twice.
  std::vector<std::string> expected{hex(5)};
  for (int i = 22; expected.size() < 20; --i) {
    if (i != 5) expected.push_back(hex(i));
  }

  auto all = client.send({"POST", cloud.base_url() + "/api/v1/escrow/master-key/recover-all", auth, "{}"});
  ASSERT_TRUE(all && all->status == 200) << (all ? all->body : all.error().message);
  std::vector<std::string> keys;
  // Kept in a named variable because, before C++23, a range-for over a member of a temporary json
  // would read it after its destruction.
  const json listed = json::parse(all->body);
  for (const auto& k : listed["keys"]) {
    keys.push_back(k["master_key"].get<std::string>());
    // The hash is taken over the 32 decoded bytes, not over the hex text.
    EXPECT_EQ(k["master_key_hash"], crypto::hex_encode(crypto::sha256(*crypto::hex_decode(keys.back()))));
  }
  EXPECT_EQ(keys, expected);  // 1..4 and 6 are gone; 5 is the newest

  // The second of the three recoveries. It gives the key escrowed last, 5, not the one with the
  // highest number, 22.
  auto current = client.send({"POST", cloud.base_url() + "/api/v1/escrow/master-key/recover", auth, "{}"});
  ASSERT_TRUE(current && current->status == 200) << (current ? current->body : current.error().message);
  EXPECT_EQ(json::parse(current->body)["master_key"], hex(5));
  auto third = client.send({"POST", cloud.base_url() + "/api/v1/escrow/master-key/recover-all", auth, "{}"});
  ASSERT_TRUE(third && third->status == 200);
  // Two recover-all calls and one recover came before. With a count for each path both would still
  // answer here, so two 429s show that they share one.
  for (const char* path : {"/recover-all", "/recover"}) {
    auto fourth = client.send({"POST", cloud.base_url() + "/api/v1/escrow/master-key" + path, auth, "{}"});
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->status, 429) << path << ": " << fourth->body;
  }
}

TEST(CloudMatchmakerIdentity, AdministratorRenamesAnyoneStaffOnlyThemselves) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘", "赵红娘"});
  auto other = cloud.create_tenant("别家");
  auto path = [](std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/identity"; };
  // Asks with the account's own token, so a rename made by someone else is seen from the renamed
  // person's side.
  auto name_of = [&](const std::string& token) {
    return json::parse(send(cloud, "GET", "/api/user/identity", token).body)["name"];
  };

  // The spaces around the name must survive: it is stored as sent, without trimming.
  auto renamed = send(cloud, "PATCH", path(tenant.staff[0].matcher_db_id), tenant.admin.token, {{"nickname", " 李 "}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(name_of(tenant.staff[0].token), " 李 ");
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.staff[1].matcher_db_id), tenant.staff[1].token, {{"nickname", "赵"}}).status,
            200);
  EXPECT_EQ(name_of(tenant.staff[1].token), "赵");
  // Both accounts are in one tenant, so the answer is 403; an account of another tenant gives 404
  // below, as if it didn't exist.
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.staff[0].matcher_db_id), tenant.staff[1].token, {{"nickname", "x"}}).status,
            403);
  EXPECT_EQ(send(cloud, "PATCH", path(other.admin.matcher_db_id), tenant.admin.token, {{"nickname", "x"}}).status, 404);
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.admin.matcher_db_id), std::nullopt, {{"nickname", "x"}}).status, 401);
  // The administrator may rename this account, so the 400 comes from the body, which has "name" in
  // place of "nickname".
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.admin.matcher_db_id), tenant.admin.token, {{"name", "x"}}).status, 400);
}

}  // namespace
}  // namespace corvalen::test
