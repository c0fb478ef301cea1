// The stand-in's team paths as the desktop and the page use them: a matchmaker's identity with its
// energy quota, the account status switch, and the invitation paths, each with who may call it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class CloudTeamPaths : public ::testing::Test {
 protected:
  http::Response send(const std::string& method, const std::string& path, const std::string& token,
                      const json& body = nullptr) {
    http::Client client;
    http::Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump(),
                          std::chrono::seconds(5)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  static std::string identity(std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/identity"; }
  static std::string status(std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/status"; }
  static std::string code(const http::Response& r) { return json::parse(r.body).value("code", ""); }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板", {"李红娘", "赵红娘"});
  CloudTenant other = cloud.create_tenant("别家");
  const std::string& admin = tenant.admin.token;
  std::int64_t li = tenant.staff[0].matcher_db_id;
  std::int64_t zhao = tenant.staff[1].matcher_db_id;
};

TEST_F(CloudTeamPaths, TheEnergyQuotaIsTheAdministratorsAndReadBack) {
  auto fresh = send("GET", identity(li), admin);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, fmt::format(R"({{"id":{},"nickname":"李红娘","energy_quota":-1,)"
                                    R"("energy_quota_configured":false,"account_status":"active"}})",
                                    li));
  auto set = send("PATCH", identity(li), admin, {{"energy_quota", 30}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body)["energy_quota"], 30);
  auto mine = send("GET", identity(li), tenant.staff[0].token);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(json::parse(mine.body)["energy_quota_configured"], true);
  // The page's profile shows the same allowance.
  EXPECT_EQ(json::parse(send("GET", "/api/user/profile", tenant.staff[0].token).body)["energy_quota"], 30);

  struct Case {
    std::string token;
    std::int64_t id;
    json body;
    int status;
    std::string code;
  } cases[] = {
      {tenant.staff[0].token, li, {{"energy_quota", 1000}}, 403, "FORBIDDEN"},
      {tenant.staff[0].token, zhao, {{"nickname", "x"}}, 403, "FORBIDDEN"},
      {admin, li, {{"energy_quota", -2}}, 400, "BAD_REQUEST"},
      {admin, li, {{"energy_quota", 1.5}}, 400, "BAD_REQUEST"},
      {admin, li, json::object(), 400, "BAD_REQUEST"},
      {admin, other.admin.matcher_db_id, {{"energy_quota", 1}}, 404, "MATCHMAKER_NOT_FOUND"},
      {admin, 999999, {{"energy_quota", 1}}, 404, "MATCHMAKER_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", identity(c.id), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(code(r), c.code) << c.body;
  }
  EXPECT_EQ(json::parse(send("GET", identity(li), admin).body)["energy_quota"], 30);
  EXPECT_EQ(send("GET", identity(zhao), tenant.staff[0].token).status, 403);
  EXPECT_EQ(code(send("GET", identity(other.admin.matcher_db_id), admin)), "MATCHMAKER_NOT_FOUND");
}

TEST_F(CloudTeamPaths, TheAdministratorStopsAndRestoresAStaffAccount) {
  auto stopped = send("PATCH", status(li), admin, {{"status", "disabled"}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"status":"disabled","previous_status":"active","changed":true})");
  EXPECT_EQ(code(send("GET", "/api/user/identity", tenant.staff[0].token)), "ACCOUNT_DISABLED");
  EXPECT_EQ(json::parse(send("GET", identity(li), admin).body)["account_status"], "disabled");
  auto again = send("PATCH", status(li), admin, {{"status", "disabled"}});
  EXPECT_EQ(json::parse(again.body)["changed"], false);
  ASSERT_EQ(send("PATCH", status(li), admin, {{"status", "active"}}).status, 200);
  EXPECT_EQ(send("GET", "/api/user/identity", tenant.staff[0].token).status, 200);

  cloud.set_status(zhao, "banned");
  EXPECT_EQ(code(send("PATCH", status(zhao), admin, {{"status", "active"}})), "ACCOUNT_BANNED");
  EXPECT_EQ(send("PATCH", status(li), tenant.staff[0].token, {{"status", "disabled"}}).status, 403);
  EXPECT_EQ(send("PATCH", status(li), admin, {{"status", "banned"}}).status, 400);
  EXPECT_EQ(send("PATCH", status(tenant.admin.matcher_db_id), admin, {{"status", "disabled"}}).status, 400);
  EXPECT_EQ(code(send("PATCH", status(other.admin.matcher_db_id), admin, {{"status", "disabled"}})),
            "MATCHMAKER_NOT_FOUND");
}

TEST_F(CloudTeamPaths, InvitationsAreCreatedListedAndVoidedByTheAdministratorOnly) {
  auto made = send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", 77}, {"matchmaker_name", "新人"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = json::parse(made.body)["invitation_token"];
  EXPECT_TRUE(json::parse(made.body)["expires_at"].is_string());
  auto listed = json::parse(send("GET", "/api/v1/matchmaker-invitations", admin).body)["invitations"];
  ASSERT_EQ(listed.size(), 3u);  // the two staff members' used invitations first
  EXPECT_EQ(listed[2], (json{{"invitation_token", token}, {"status", "pending"}, {"local_matchmaker_id", 77},
                             {"matchmaker_name", "新人"}, {"account_status", nullptr}}));
  EXPECT_EQ(listed[0]["status"], "used");

  const std::string path = "/api/v1/matchmaker-invitations/" + token;
  EXPECT_EQ(send("DELETE", path, tenant.staff[0].token).status, 403);
  EXPECT_EQ(send("DELETE", path, other.admin.token).status, 404);
  EXPECT_EQ(send("DELETE", path, admin).status, 200);
  EXPECT_EQ(send("DELETE", path, admin).status, 404);
  EXPECT_EQ(json::parse(send("GET", "/api/v1/matchmaker-invitations", admin).body)["invitations"][2]["status"], "voided");
  const std::string used = listed[0]["invitation_token"];
  EXPECT_EQ(send("DELETE", "/api/v1/matchmaker-invitations/" + used, admin).status, 409);

  EXPECT_EQ(send("POST", "/api/v1/matchmaker-invitations", tenant.staff[0].token, {{"local_matchmaker_id", 1}}).status,
            403);
  EXPECT_EQ(send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", "1"}}).status, 400);
}

}  // namespace
}  // namespace corvalen::test
