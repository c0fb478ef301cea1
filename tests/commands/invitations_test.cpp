#include <gtest/gtest.h>

#include "commands/matchmaker/invitations.hpp"
#include "support/cloud_stand_in.hpp"

namespace corvalen {
namespace {

// Gives a success a text of its own, so that a fetch that should have failed shows as a mismatch
// and error() is not read.
std::string failure(const AppResult<std::vector<CloudInvitation>>& r) {
  return r ? "(ok)" : r.error().to_string();
}

TEST(CloudInvitations, ReadsTheAgencysListInTheCloudsOrder) {
  test::CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘", "赵红娘"});
  // Trailing slashes are removed before the path.
  auto list = fetch_cloud_invitations(http::shared_http_client(), cloud.base_url() + "//", tenant.admin.token);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].local_matchmaker_id, tenant.staff[0].matcher_db_id);
  EXPECT_EQ((*list)[0].status, "used");
  EXPECT_EQ((*list)[0].account_status, "active");
  EXPECT_EQ((*list)[1].matchmaker_name, "赵红娘");
}

TEST(CloudInvitations, StatusTransportAndReadingFailuresAreHttpErrors) {
  test::CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘"});
  // A staff token is refused, and the error carries the body of the 403 along with the status.
  auto refused = fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.staff[0].token);
  EXPECT_EQ(failure(refused),
            R"(HTTP 错误: 查询云端邀请列表失败 (HTTP 403): {"code":"FORBIDDEN","message":"only the tenant administrator may list invitations"})");

  cloud.fault("/api/v1/matchmaker-invitations", 200,
              R"({"invitations":[{"invitation_token":"t","local_matchmaker_id":7,"status":"used"}]})", 1);
  // The name and the account status may be absent and then read as empty optionals; the next reply
  // shows that status may not.
  auto minimal = fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.admin.token);
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_FALSE((*minimal)[0].matchmaker_name);
  EXPECT_FALSE((*minimal)[0].account_status);

  cloud.fault("/api/v1/matchmaker-invitations", 200,
              R"({"invitations":[{"invitation_token":"t","local_matchmaker_id":7}]})", 1);
  EXPECT_EQ(failure(fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.admin.token)),
            "HTTP 错误: 解析云端邀请列表失败: missing field `status`");

  // Duplicate keys, an id with a decimal point and a wrong length of the array form all fail the
  // whole reply; the array form itself reads like the object form.
  for (const char* body :
       {R"({"invitations":[{"invitation_token":"t","status":"used","status":"x","local_matchmaker_id":7}]})",
        R"({"invitations":[{"invitation_token":"t","status":"used","local_matchmaker_id":7.0}]})",
        R"({"invitations":[["t","used",7]]})"}) {
    cloud.fault("/api/v1/matchmaker-invitations", 200, body, 1);
    EXPECT_TRUE(failure(fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.admin.token))
                    .starts_with("HTTP 错误: 解析云端邀请列表失败: "))
        << body;
  }
  // Here the reply is an array too. An entry's five places are token, status, id, name and account
  // status.
  cloud.fault("/api/v1/matchmaker-invitations", 200, R"([[["t","used",7,null,"banned"]]])", 1);
  auto arrays = fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.admin.token);
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ((*arrays)[0].local_matchmaker_id, 7);
  EXPECT_EQ((*arrays)[0].account_status, "banned");
  EXPECT_FALSE((*arrays)[0].matchmaker_name);

  cloud.stop();
  // No reply arrives, so the text has a colon where a refusal has its HTTP status.
  auto gone = fetch_cloud_invitations(http::shared_http_client(), cloud.base_url(), tenant.admin.token);
  EXPECT_TRUE(failure(gone).starts_with("HTTP 错误: 查询云端邀请列表失败: ")) << failure(gone);
}

}  // namespace
}  // namespace corvalen
