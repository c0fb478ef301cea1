// The administrator's edit form and quota confirmation through the dispatcher, with the stand-in
// enforcing the delivered quota on the staff member's AI calls.
#include "team_fixture.hpp"

#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class MatchmakerEdit : public TeamTest {
 protected:
  IpcReply edit(std::int64_t id, json payload) { return call("update_matchmaker", {{"id", id}, {"payload", payload}}); }
  IpcReply confirm(std::int64_t id, json energy) {
    return call("confirm_matchmaker_energy", {{"payload", {{"id", id}, {"confirmed_energy", energy}}}});
  }
  IpcReply ask_ai(const std::string& token) {
    return call("parse_client_text", {{"jwtToken", token}, {"text", "张三，男，身高175"}});
  }
};

TEST_F(MatchmakerEdit, AConfirmedQuotaIsTheAllowanceTheCloudEnforces) {
  add_matchmaker(staff_id(), "李红娘", "200");
  exec("UPDATE matchmakers SET phone = '139', avatar_url = 'a.png' WHERE id = " + std::to_string(staff_id()));

  // Renaming with the stored quota proves no intent: the flag stays 0; no phone clears it, no
  // avatar and no role keep them.
  auto renamed = edit(staff_id(), {{"name", "李 红娘"}, {"allocated_energy", 200}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_TRUE(renamed.value.is_null());
  EXPECT_EQ(column(staff_id(), "allocated_energy_configured"), "integer:0");
  EXPECT_EQ(column(staff_id(), "phone"), "null:");
  EXPECT_EQ(column(staff_id(), "avatar_url"), "text:a.png");
  EXPECT_EQ(column(staff_id(), "role"), "text:红娘");
  EXPECT_EQ(column(staff_id(), "name"), "text:李 红娘");

  // A real change sets it; saving the same value again leaves it set.
  ASSERT_TRUE(edit(staff_id(), {{"name", "李 红娘"}, {"allocated_energy", 1}, {"role", "红娘"}}).ok);
  EXPECT_EQ(column(staff_id(), "allocated_energy"), "integer:1");
  EXPECT_EQ(column(staff_id(), "allocated_energy_configured"), "integer:1");
  ASSERT_TRUE(edit(staff_id(), {{"name", "李 红娘"}, {"allocated_energy", 1}}).ok);
  EXPECT_EQ(column(staff_id(), "allocated_energy_configured"), "integer:1");
  EXPECT_TRUE(audits("admin.matchmaker.energy_confirm").empty());

  log::Capture capture;
  auto confirmed = confirm(staff_id(), 1);
  ASSERT_TRUE(confirmed.ok) << confirmed.value;
  EXPECT_EQ(confirmed.wire, R"({"confirmed":true,"currentEnergy":1})");
  EXPECT_TRUE(capture.contains(fmt::format("[QuotaAuthority] 红娘 {} 的额度 1 已被管理员确认为意图", staff_id())));
  EXPECT_EQ(audits("admin.matchmaker.energy_confirm"),
            json::array({{{"matcher_db_id", staff_id()}, {"target_id", nullptr}, {"payload", {{"confirmed_energy", 1}}}}}));

  // The name reached the cloud in the background.
  EXPECT_TRUE(eventually([&] {
    auto me = cloud_call("GET", "/api/user/identity", staff().token);
    return json::parse(me.body).value("name", "") == "李 红娘";
  }));

  // The confirmed quota is delivered to the cloud identity as the page's quota delivery does; the
  // staff member then gets one answered AI call this month.
  auto delivered = cloud_call("PATCH", identity_path(staff_id()), session.tenant.admin.token, {{"energy_quota", 1}});
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  auto first = ask_ai(staff().token);
  EXPECT_TRUE(first.ok) << first.value;
  auto second = ask_ai(staff().token);
  EXPECT_FALSE(second.ok);
  EXPECT_NE(second.value.dump().find("本月额度已用完"), std::string::npos) << second.value;

  // The drift scan sees the two sides agree.
  auto scan = call("scan_matchmaker_quota_drift", {{"maxPerMinute", 0}});
  ASSERT_TRUE(scan.ok) << scan.value;
  ASSERT_EQ(scan.value["entries"].size(), 1u);
  EXPECT_EQ(scan.value["entries"][0]["verdict"], "in_sync");
  EXPECT_EQ(scan.value["entries"][0]["cloudEnergy"], 1);
  EXPECT_EQ(scan.value["entries"][0]["cloudConfigured"], true);

  // Zero switches the AI off at once.
  ASSERT_EQ(cloud_call("PATCH", identity_path(staff_id(1)), session.tenant.admin.token, {{"energy_quota", 0}}).status,
            200);
  EXPECT_FALSE(ask_ai(staff(1).token).ok);
}

TEST_F(MatchmakerEdit, ConfirmationMarksOnlyTheValueTheAdministratorSaw) {
  add_matchmaker(staff_id(0), "甲", "300");
  add_matchmaker(staff_id(1), "乙", "'many'");
  exec("UPDATE matchmakers SET updated_at = 'old'");
  struct Case {
    std::int64_t id;
    json energy;
    std::string reply;
  } cases[] = {
      {staff_id(0), 200, R"({"confirmed":false,"currentEnergy":300})"},
      {staff_id(1), -1, R"({"confirmed":false,"currentEnergy":-1})"},
  };
  for (const auto& c : cases) {
    auto r = confirm(c.id, c.energy);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.wire, c.reply);
    EXPECT_EQ(column(c.id, "allocated_energy_configured"), "integer:0");
    EXPECT_NE(column(c.id, "updated_at"), "text:old");
  }
  EXPECT_TRUE(audits("admin.matchmaker.energy_confirm").empty());
  EXPECT_EQ(confirm(424242, 1).value, app_error("UNKNOWN_ERROR", "错误: 未找到该红娘记录"));

  // Numbers with a fraction are refused by the argument reader before anything runs.
  auto fraction = confirm(staff_id(0), 300.0);
  EXPECT_FALSE(fraction.ok);
  EXPECT_TRUE(fraction.value.is_string()) << fraction.value;
  auto edit_fraction = edit(staff_id(0), {{"name", "甲"}, {"allocated_energy", 100.0}});
  EXPECT_FALSE(edit_fraction.ok);
  EXPECT_TRUE(edit_fraction.value.is_string()) << edit_fraction.value;
  EXPECT_EQ(column(staff_id(0), "allocated_energy"), "integer:300");
  // The positional form of the payload is read too.
  auto positional = call("confirm_matchmaker_energy", {{"payload", json::array({staff_id(0), 300})}});
  EXPECT_EQ(positional.wire, R"({"confirmed":true,"currentEnergy":300})");
}

TEST_F(MatchmakerEdit, RefusalsLeaveTheRowAsItWas) {
  add_matchmaker(staff_id(0), "甲", "100", 0, "已离职");
  add_matchmaker(staff_id(1), "乙", "'text'");
  const json resigned = app_error(
      "UNKNOWN_ERROR", "错误: 该红娘已离职，资料作为历史记录只读；如需恢复，请在红娘列表右键选择「恢复在职」。");
  EXPECT_EQ(edit(staff_id(0), {{"name", "新"}, {"allocated_energy", 5}}).value, resigned);
  EXPECT_EQ(column(staff_id(0), "name"), "text:甲");
  EXPECT_EQ(edit(424242, {{"name", "新"}, {"allocated_energy", 5}, {"role", "红娘"}}).value,
            app_error("UNKNOWN_ERROR", "错误: 未找到该红娘记录"));
  EXPECT_EQ(edit(424242, {{"name", "新"}, {"allocated_energy", 5}}).value,
            app_error("DATABASE_ERROR",
                      "数据库错误: 查询红娘原有角色失败: no rows returned by a query that expected to return at least one row"));
  auto bad_role = edit(staff_id(1), {{"name", "乙"}, {"allocated_energy", 5}, {"role", "老板"}});
  ASSERT_FALSE(bad_role.ok);
  EXPECT_EQ(bad_role.value["error"], "DATABASE_ERROR");
  EXPECT_NE(bad_role.value["message"].get<std::string>().find("更新红娘信息失败: "), std::string::npos);
  EXPECT_NE(bad_role.value["message"].get<std::string>().find("matchmakers.role must be 红娘 or 管理员"), std::string::npos);
  EXPECT_EQ(column(staff_id(1), "allocated_energy"), "text:text");

  // A stored value that is no integer has no established meaning: overwriting it proves no intent.
  ASSERT_TRUE(edit(staff_id(1), {{"name", "乙"}, {"allocated_energy", 100}}).ok);
  EXPECT_EQ(column(staff_id(1), "allocated_energy"), "integer:100");
  EXPECT_EQ(column(staff_id(1), "allocated_energy_configured"), "integer:0");

  app.shared_pool->take();
  EXPECT_EQ(edit(staff_id(1), {{"name", "乙"}, {"allocated_energy", 1}}).value,
            app_error("CONFIG_ERROR", "配置错误: 数据库未初始化，请先登录"));
}

TEST_F(MatchmakerEdit, StaffEditOnlyTheirOwnRowAndNeitherRoleNorQuota) {
  add_matchmaker(staff_id(0), "甲", "'text'");
  add_matchmaker(staff_id(1), "乙", "7");
  session.login(app, staff(0));

  ASSERT_TRUE(edit(staff_id(0), {{"name", "甲甲"}, {"phone", "138"}, {"allocated_energy", 999}, {"role", "管理员"},
                                 {"avatar_url", "me.png"}})
                  .ok);
  EXPECT_EQ(column(staff_id(0), "name"), "text:甲甲");
  EXPECT_EQ(column(staff_id(0), "phone"), "text:138");
  EXPECT_EQ(column(staff_id(0), "avatar_url"), "text:me.png");
  EXPECT_EQ(column(staff_id(0), "role"), "text:红娘");
  EXPECT_EQ(column(staff_id(0), "allocated_energy"), "integer:-1");
  EXPECT_EQ(column(staff_id(0), "allocated_energy_configured"), "integer:0");

  const std::string refusal = "错误: 权限不足：操作 '{}' 需要管理员权限，当前角色为 Staff";
  EXPECT_EQ(edit(staff_id(1), {{"name", "别人"}, {"allocated_energy", 1}}).value,
            app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "修改红娘信息")));
  EXPECT_EQ(column(staff_id(1), "name"), "text:乙");
  EXPECT_EQ(confirm(staff_id(1), 7).value, app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "确认红娘算力额度")));
  EXPECT_EQ(column(staff_id(1), "allocated_energy_configured"), "integer:0");

  // The cloud keeps the quota the administrator's too.
  EXPECT_EQ(cloud_call("PATCH", identity_path(staff_id(0)), staff(0).token, {{"energy_quota", 50}}).status, 403);
}

}  // namespace
}  // namespace corvalen::test
