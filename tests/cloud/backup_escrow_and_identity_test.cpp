// The stand-in's backup-password escrow and matchmaker identity paths, as the desktop uses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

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
  auto sealed = crypto::rsa_oaep_sha256_encrypt(pem, crypto::as_bytes("备份口令"));
  ASSERT_TRUE(sealed);
  const std::string digest(64, 'c');
  auto up = send(cloud, "POST", "/api/escrow/escrow", std::nullopt,
                 {{"encrypted_aes_key", crypto::base64_encode(*sealed)}, {"backup_file_hash", digest}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto id = json::parse(up.body)["escrow_id"].get<std::string>();

  const json recover_body = {{"escrow_id", id}, {"reason", "桌面端托管凭证恢复"}};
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
  EXPECT_EQ(send(cloud, "POST", "/api/escrow/escrow", std::nullopt,
                 {{"encrypted_aes_key", crypto::base64_encode(*sealed)}, {"backup_file_hash", "ABC"}})
                .status,
            400);
}

TEST(CloudMatchmakerIdentity, AdministratorRenamesAnyoneStaffOnlyThemselves) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘", "赵红娘"});
  auto other = cloud.create_tenant("别家");
  auto path = [](std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/identity"; };
  auto name_of = [&](const std::string& token) {
    return json::parse(send(cloud, "GET", "/api/user/identity", token).body)["name"];
  };

  auto renamed = send(cloud, "PATCH", path(tenant.staff[0].matcher_db_id), tenant.admin.token, {{"nickname", " 李 "}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(name_of(tenant.staff[0].token), " 李 ");
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.staff[1].matcher_db_id), tenant.staff[1].token, {{"nickname", "赵"}}).status,
            200);
  EXPECT_EQ(name_of(tenant.staff[1].token), "赵");
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.staff[0].matcher_db_id), tenant.staff[1].token, {{"nickname", "x"}}).status,
            403);
  EXPECT_EQ(send(cloud, "PATCH", path(other.admin.matcher_db_id), tenant.admin.token, {{"nickname", "x"}}).status, 404);
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.admin.matcher_db_id), std::nullopt, {{"nickname", "x"}}).status, 401);
  EXPECT_EQ(send(cloud, "PATCH", path(tenant.admin.matcher_db_id), tenant.admin.token, {{"name", "x"}}).status, 400);
}

}  // namespace
}  // namespace corvalen::test
