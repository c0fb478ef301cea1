// A save of the client edit form changes only what its user changed, on every device. Three
// `corvalen --serve` devices (see ServedTeam); the forms are saved as the edit page saves them,
// beside the values they were loaded with (ServedTeam::save_edits), and with the empty contact
// fields the page holds as ''. What each device reads back through the page's commands is compared
// once the devices are quiet.
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/served_team.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Who = ServedTeam::Who;

constexpr Who kAdmin = ServedTeam::kAdmin;
constexpr Who kFirst = ServedTeam::kFirst;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr std::chrono::seconds kCeiling{60};

// A client of the first matchmaker without WeChat, QQ or other social account, held by her device
// and the administrator's.
std::string shared_client(ServedTeam& team) {
  const std::string uid = team.add_client(kFirst, kFirst,
                                          {{"name", "周客户"}, {"gender", "female"}, {"birthDate", "1994-03-08"},
                                           {"phone", "13800001234"}, {"currentResidence", "杭州"},
                                           {"hobbies", "读书"}, {"matchmakerNote", "初次建档"}});
  EXPECT_TRUE(team.settle(kCeiling)) << "the new client did not settle";
  EXPECT_NE(team.member_id(kAdmin, uid), 0) << "the new client is not on the administrator's device";
  return uid;
}

// A member of a save's reply (the reply itself when it is not an object).
json reported(const json& reply, const char* key) { return reply.is_object() ? reply.value(key, json()) : reply; }

json field_on(ServedTeam& team, Who on, const std::string& uid, const char* field) {
  auto form = team.edit_form(on, uid);
  return form.is_object() ? form.value(field, json()) : json("<none>");
}

void expect_same_on_both(ServedTeam& team, const std::string& uid) {
  ASSERT_TRUE(team.settle(kCeiling)) << "the devices did not become quiet";
  const auto lines = ServedTeam::differences(team.read_clients());
  std::string listed;
  for (const auto& l : lines) listed += "\n  " + l;
  EXPECT_TRUE(lines.empty()) << uid << " reads differently on the devices that hold it:" << listed;
}

TEST(FormSaves, AnEmptyContactFieldSavedBesideAColleaguesNewWechatLeavesItOnEveryDevice) {
  ServedTeam team;
  const std::string uid = shared_client(team);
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
  expect_same_on_both(team, uid);
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(field_on(team, who, uid, "wechat"), "wx_zhou_2026") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "matchmakerNote"), "管理员：周末可约") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "qq"), json()) << ServedTeam::label(who);
  }
}

TEST(FormSaves, AFormSavedOverAColleaguesEditKeepsBothAndListsTheFieldBothChanged) {
  ServedTeam team;
  const std::string uid = shared_client(team);
  // The owner opens her form; the administrator then changes the note and the hobbies, and her
  // save reaches the owner's device before the owner saves 现住地 and the hobbies.
  const json owner_loaded = team.edit_form(kFirst, uid);
  ASSERT_TRUE(owner_loaded.is_object());
  const json admin_loaded = team.edit_form(kAdmin, uid);
  json admin_form = ServedTeam::page_form(admin_loaded);
  admin_form["matchmakerNote"] = "管理员：已电话回访";
  admin_form["hobbies"] = "管理员写的爱好";
  team.save_edits(kAdmin, admin_loaded, admin_form);
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kFirst);
    return field_on(team, kFirst, uid, "matchmakerNote") == "管理员：已电话回访";
  }, kCeiling)) << "the administrator's save did not reach the owner";

  json owner_form = ServedTeam::page_form(owner_loaded);
  owner_form["currentResidence"] = "上海";
  owner_form["hobbies"] = "红娘写的爱好";
  const json reply = team.save_edits(kFirst, owner_loaded, owner_form);
  EXPECT_EQ(reported(reply, "savedFields"), json::array({"currentResidence", "hobbies"})) << reply.dump();
  EXPECT_EQ(reported(reply, "keptFields"), json::array({"matchmakerNote"})) << reply.dump();
  EXPECT_EQ(reported(reply, "conflictFields"), json::array({"hobbies"})) << reply.dump();

  expect_same_on_both(team, uid);
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(field_on(team, who, uid, "matchmakerNote"), "管理员：已电话回访") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "currentResidence"), "上海") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "hobbies"), "红娘写的爱好") << ServedTeam::label(who);
  }
  // The administrator's hobbies were replaced by the newer save: the owner's device, which kept
  // its user's value, and the administrator's, whose value was replaced, both list it.
  for (auto [who, resolution] : {std::pair{kFirst, "local_wins"}, std::pair{kAdmin, "incoming_wins"}}) {
    SCOPED_TRACE(ServedTeam::label(who));
    std::vector<json> rows;
    for (const auto& row : team.conflicts(who, team.member_id(who, uid))) {
      if (row.value("fieldName", json()) == "x.hobbies") rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 1u) << team.conflicts(who).dump();
    EXPECT_EQ(rows[0]["resolution"], resolution);
    EXPECT_EQ(rows[0]["recordUid"], uid);
    EXPECT_EQ(rows[0]["keptValue"], "红娘写的爱好");
    EXPECT_EQ(rows[0]["replacedValue"], "管理员写的爱好");
  }
}

}  // namespace
}  // namespace corvalen::test
