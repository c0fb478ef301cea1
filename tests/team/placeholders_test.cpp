// Invitation placeholders: created with a given or generated name, invited on the stand-in as the
// page does, listed, voided by delete_matchmaker and removed; and every refusal of the removal.
#include "team_fixture.hpp"

#include <set>

#include "commands/matchmaker/placeholders.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class Placeholders : public TeamTest {
 protected:
  IpcReply create(json payload) { return call("create_matchmaker_invitation", {{"payload", std::move(payload)}}); }
  IpcReply remove(std::int64_t id, const std::string& api_base = "http://127.0.0.1:9/") {
    return call("delete_matchmaker",
                {{"id", id}, {"apiBaseUrl", api_base}, {"authToken", session.tenant.admin.token}});
  }
  // The invitation the page creates on the cloud for a placeholder; its token.
  std::string invite(std::int64_t local_id, const std::string& name) {
    auto r = cloud_call("POST", "/api/v1/matchmaker-invitations", session.tenant.admin.token,
                        {{"local_matchmaker_id", local_id}, {"matchmaker_name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body);
    EXPECT_TRUE(body["invitation_url"].get<std::string>().ends_with(body["invitation_token"].get<std::string>()));
    return body["invitation_token"];
  }
  json cloud_invitations() {
    auto r = cloud_call("GET", "/api/v1/matchmaker-invitations", session.tenant.admin.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["invitations"];
  }
  std::string status_of(const std::string& token) {
    for (const auto& inv : cloud_invitations())
      if (inv["invitation_token"] == token) return inv["status"];
    return "";
  }
  // The next invitation list the cloud answers with.
  void script_invitations(const json& invitations) {
    session.cloud.fault("/api/v1/matchmaker-invitations", 200, json{{"invitations", invitations}}.dump(), 1);
  }
  static json invitation(const std::string& token, std::int64_t id, const std::string& status) {
    return {{"invitation_token", token}, {"local_matchmaker_id", id}, {"status", status}};
  }
};

TEST_F(Placeholders, AnInvitationIsCreatedListedVoidedAndItsPlaceholderRemoved) {
  auto made = create({{"name", "  小王\u3000"}});
  ASSERT_TRUE(made.ok) << made.value;
  const std::int64_t id = made.value["id"];
  EXPECT_EQ(made.wire, fmt::format(R"({{"id":{},"name":"小王"}})", id));
  EXPECT_EQ(column(id, "status"), "text:未激活");
  EXPECT_EQ(column(id, "role"), "text:红娘");
  EXPECT_EQ(column(id, "allocated_energy"), "integer:-1");
  EXPECT_EQ(column(id, "allocated_energy_configured"), "integer:0");
  EXPECT_EQ(audits("admin.matchmaker.invitation_create"),
            json::array({{{"matcher_db_id", id}, {"target_id", nullptr}, {"payload", {{"name", "小王"}}}}}));

  const std::string token = invite(id, "小王");
  EXPECT_EQ(status_of(token), "pending");
  // The other invitations of the tenant (its staff's used ones) are left alone.
  const auto before = cloud_invitations().size();

  // The page's cloud address is ignored: the token goes only to the cloud the core resolves.
  auto removed = remove(id, "http://127.0.0.1:9///");
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_EQ(column(id, "status"), std::nullopt);
  EXPECT_EQ(status_of(token), "voided");
  EXPECT_EQ(cloud_invitations().size(), before);
  EXPECT_EQ(audits("admin.matchmaker.delete"),
            json::array({{{"matcher_db_id", id}, {"target_id", nullptr}, {"payload", {{"voided_pending_invitations", 1}}}}}));

  // A second removal finds no row.
  EXPECT_EQ(remove(id).value, app_error("UNKNOWN_ERROR", "错误: 未找到该红娘记录"));
}

TEST_F(Placeholders, NamesAreGeneratedFromTheFreeOnes) {
  EXPECT_EQ(generate_placeholder_name({}), "新红娘");
  EXPECT_EQ(generate_placeholder_name({"新红娘A"}), "新红娘");
  EXPECT_EQ(generate_placeholder_name({"新红娘", "新红娘A"}), "新红娘B");
  EXPECT_EQ(generate_placeholder_name({"新红娘", "新红娘a"}), "新红娘A");
  std::set<std::string, std::less<>> full{"新红娘"};
  for (char c = 'A'; c <= 'Z'; ++c) full.insert(std::string("新红娘") + c);
  EXPECT_EQ(generate_placeholder_name(full), "新红娘2");
  full.insert("新红娘2");
  EXPECT_EQ(generate_placeholder_name(full), "新红娘3");

  // Through the command: a resigned row still holds its name; blank, null, missing and the
  // one-element array form all generate; a given name is used even when taken.
  add_matchmaker(staff_id(0), "新红娘", "-1", 0, "已离职");
  EXPECT_EQ(create({{"name", " \u3000 "}}).value["name"], "新红娘A");
  EXPECT_EQ(create({{"name", nullptr}}).value["name"], "新红娘B");
  EXPECT_EQ(create(json::object()).value["name"], "新红娘C");
  EXPECT_EQ(create(json::array({nullptr})).value["name"], "新红娘D");
  EXPECT_EQ(create({{"name", "新红娘"}}).value["name"], "新红娘");
  auto wrong = create({{"name", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.is_string()) << wrong.value;
  EXPECT_EQ(audits("admin.matchmaker.invitation_create").size(), 5u);
}

TEST_F(Placeholders, RemovalRefusals) {
  add_matchmaker(staff_id(0), "甲");
  add_matchmaker(9001, "占位一", "-1", 0, "未激活");
  add_matchmaker(9002, "占位二", "-1", 0, "未激活");

  // An activated row is refused before the cloud is asked (the failing list is never read).
  session.cloud.fault("/api/v1/matchmaker-invitations", 500, "down", 1);
  EXPECT_EQ(remove(staff_id(0)).value,
            app_error("UNKNOWN_ERROR", "错误: 只能删除未激活的邀请占位行；已激活的红娘请使用「设为已离职」"));
  EXPECT_EQ(remove(424242).value, app_error("UNKNOWN_ERROR", "错误: 未找到该红娘记录"));
  EXPECT_EQ(remove(9001).value, app_error("HTTP_ERROR", "HTTP 错误: 查询云端邀请列表失败 (HTTP 500): down"));

  // A claimed invitation blocks it, and the pending one beside it is not voided.
  session.cloud.fault("/api/v1/matchmaker-invitations/p1", 500, "must not be sent");
  script_invitations(json::array({invitation("p1", 9001, "pending"), invitation("c1", 9001, "claimed")}));
  EXPECT_EQ(remove(9001).value, app_error("UNKNOWN_ERROR", "错误: 该红娘已有云端账号（邀请已被接受），无法删除"));
  script_invitations(json::array({invitation("u1", 9001, "used")}));
  EXPECT_EQ(remove(9001).value, app_error("UNKNOWN_ERROR", "错误: 该红娘已有云端账号（邀请已被接受），无法删除"));

  // The voiding's answers.
  struct Case {
    int status;
    json reply;
  } cases[] = {
      {409, app_error("UNKNOWN_ERROR", "错误: 邀请已被使用或正在接受中，无法作废（该红娘可能已有云端账号）")},
      {500, app_error("HTTP_ERROR", "HTTP 错误: 作废云端邀请失败 (HTTP 500): must not be sent")},
  };
  for (const auto& c : cases) {
    session.cloud.fault("/api/v1/matchmaker-invitations/p1", c.status, "must not be sent");
    script_invitations(json::array({invitation("p1", 9001, "pending")}));
    EXPECT_EQ(remove(9001).value, c.reply) << c.status;
    EXPECT_EQ(column(9001, "status"), "text:未激活");
  }

  // Clients keep it; the voided invitations stay voided (a 404 counts as done next time).
  exec("INSERT INTO members (matchmaker_id, name) VALUES (9001, 'c')");
  session.cloud.fault("/api/v1/matchmaker-invitations/p1", 404, "{}");
  script_invitations(json::array({invitation("p1", 9001, "pending"), invitation("x", 9002, "pending")}));
  EXPECT_EQ(remove(9001).value, app_error("UNKNOWN_ERROR", "错误: 该红娘名下还有 1 位客户、0 个进行中工单，无法删除"));
  exec("DELETE FROM members");

  // A pending and an unknown status: one voiding, and both counted.
  session.cloud.fault("/api/v1/matchmaker-invitations/p1", 404, "{}");
  session.cloud.fault("/api/v1/matchmaker-invitations/o1", 500, "must not be sent");
  script_invitations(json::array({invitation("p1", 9001, "pending"), invitation("o1", 9001, "expired")}));
  ASSERT_TRUE(remove(9001).ok);
  EXPECT_EQ(audits("admin.matchmaker.delete").back()["payload"], (json{{"voided_pending_invitations", 2}}));

  // Without the cloud nothing is removed.
  session.cloud.stop();
  auto offline = remove(9002);
  EXPECT_EQ(offline.value["error"], "HTTP_ERROR");
  EXPECT_TRUE(offline.value["message"].get<std::string>().starts_with("HTTP 错误: 查询云端邀请列表失败: ")) << offline.value;
  EXPECT_EQ(column(9002, "status"), "text:未激活");
  session.cloud.start();

  session.login(app, staff(0));
  const std::string refusal = "错误: 权限不足：操作 '{}' 需要管理员权限，当前角色为 Staff";
  EXPECT_EQ(remove(9002).value, app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "删除红娘")));
  EXPECT_EQ(create({{"name", "x"}}).value, app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "邀请红娘")));
  EXPECT_EQ(column(9002, "status"), "text:未激活");
}

}  // namespace
}  // namespace corvalen::test
