// A save of the client edit form changes only what its user changed, on every device. Three
// `corvalen --serve` devices (see ServedTeam); the forms are saved as the edit page saves them,
// beside the values they were loaded with (ServedTeam::save_edits), and with the empty contact
// fields the page holds as ''. What each device reads back through the page's commands is compared
// once the devices are quiet.
#include <gtest/gtest.h>

#include "support/served_team.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// A client of the first matchmaker without WeChat, QQ or other social account, held by her device
// and the administrator's.
std::string client_without_social_accounts(ServedTeam& team) {
  return shared_client(team, {{"name", "周客户"}, {"gender", "female"}, {"birthDate", "1994-03-08"},
                              {"phone", "13800001234"}, {"currentResidence", "杭州"},
                              {"hobbies", "读书"}, {"matchmakerNote", "初次建档"}});
}

// A member of a save's reply (the reply itself when it is not an object).
json reported(const json& reply, const char* key) { return reply.is_object() ? reply.value(key, json()) : reply; }

TEST(FormSaves, AnEmptyContactFieldSavedBesideAColleaguesNewWechatLeavesItOnEveryDevice) {
  ServedTeam team;
  const std::string uid = client_without_social_accounts(team);
  // The administrator opens the client and writes a note; meanwhile the owner adds a WeChat id,
  // which has not reached the administrator's device when she saves.
  team.stop_polling(kAdmin);
  const json admin_loaded = team.edit_form(kAdmin, uid);
  ASSERT_TRUE(admin_loaded.is_object());
  const json owner_loaded = team.edit_form(kFirst, uid);
  json owner_form = ServedTeam::page_form(owner_loaded);
  owner_form["wechat"] = "wx_zhou_2026";
  team.save_edits(kFirst, owner_loaded, owner_form);

  json admin_form = ServedTeam::page_form(admin_loaded);
  admin_form["matchmakerNote"] = "管理员：周末可约";
  const json reply = team.save_edits(kAdmin, admin_loaded, admin_form);
  EXPECT_EQ(reported(reply, "savedFields"), json::array({"matchmakerNote"})) << reply.dump();

  team.start_polling(kAdmin);
  EXPECT_TRUE(devices_agree(team)) << uid;
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(field_on(team, who, uid, "wechat"), "wx_zhou_2026") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "matchmakerNote"), "管理员：周末可约") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "qq"), json()) << ServedTeam::label(who);
  }
}

TEST(FormSaves, AFormSavedOverAColleaguesEditKeepsBothAndListsTheFieldBothChanged) {
  ServedTeam team;
  const std::string uid = client_without_social_accounts(team);
  // The owner opens her form; the administrator then changes the note and the hobbies, and her
  // save reaches the owner's device before the owner saves 现住地 and the hobbies.
  const json owner_loaded = team.edit_form(kFirst, uid);
  ASSERT_TRUE(owner_loaded.is_object());
  const json admin_loaded = team.edit_form(kAdmin, uid);
  json admin_form = ServedTeam::page_form(admin_loaded);
  admin_form["matchmakerNote"] = "管理员：已电话回访";
  admin_form["hobbies"] = "管理员写的爱好";
  team.save_edits(kAdmin, admin_loaded, admin_form);
  ASSERT_TRUE(comes_to_read(team, kFirst, uid, "matchmakerNote", "管理员：已电话回访"))
      << "the administrator's save did not reach the owner";

  json owner_form = ServedTeam::page_form(owner_loaded);
  owner_form["currentResidence"] = "上海";
  owner_form["hobbies"] = "红娘写的爱好";
  const json reply = team.save_edits(kFirst, owner_loaded, owner_form);
  EXPECT_EQ(reported(reply, "savedFields"), json::array({"currentResidence", "hobbies"})) << reply.dump();
  EXPECT_EQ(reported(reply, "keptFields"), json::array({"matchmakerNote"})) << reply.dump();
  EXPECT_EQ(reported(reply, "conflictFields"), json::array({"hobbies"})) << reply.dump();

  EXPECT_TRUE(devices_agree(team)) << uid;
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(field_on(team, who, uid, "matchmakerNote"), "管理员：已电话回访") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "currentResidence"), "上海") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "hobbies"), "红娘写的爱好") << ServedTeam::label(who);
  }
  // The administrator's hobbies were replaced by the newer save: the owner's device, which kept
  // its user's value, and the administrator's, whose value was replaced, both list it.
  for (auto [who, resolution] : {std::pair{kFirst, "local_wins"}, std::pair{kAdmin, "incoming_wins"}}) {
    SCOPED_TRACE(ServedTeam::label(who));
    const std::vector<json> rows = conflict_rows(team, who, uid, "x.hobbies");
    ASSERT_EQ(rows.size(), 1u) << team.conflicts(who).dump();
    EXPECT_EQ(rows[0]["resolution"], resolution);
    EXPECT_EQ(rows[0]["recordUid"], uid);
    EXPECT_EQ(rows[0]["keptValue"], "红娘写的爱好");
    EXPECT_EQ(rows[0]["replacedValue"], "管理员写的爱好");
  }
}

}  // namespace
}  // namespace corvalen::test
