// What the devices of an agency hold about a client agrees, its histories included. Three
// `corvalen --serve` devices (see ServedTeam): a save of a client that its owner has set to
// 已删除 travels with what it saved, so that the client comes back alike everywhere; the status
// changes made on one device leave the same status history on the other holder, also when that
// one was offline meanwhile; a save over a colleague's value of the same field is listed on both
// devices with both values, the value that stayed and who made each, and a user's own saves one
// after another are no conflict. The waits are on what the devices read, never on time.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/served_team.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// A client of the first matchmaker, held by her device and the administrator's.
std::string client_of_first(ServedTeam& team, const std::string& name, int n) {
  return shared_client(team, {{"name", name},
                              {"gender", "female"},
                              {"birthDate", "1993-06-18"},
                              {"height", 165},
                              {"phone", fmt::format("1390000{:04}", n)},
                              {"matchmakerNote", "原备注"}});
}

void set_status(ServedTeam& team, Who on, const std::string& uid, const std::string& status) {
  auto changed = team.device(on).ipc("update_member_status", {{"id", team.member_id(on, uid)}, {"status", status}});
  EXPECT_TRUE(changed.is_null()) << ServedTeam::label(on) << ": " << changed.dump();
}

// The client's status history as the page reads it, without the local row ids: oldest first,
// "from → to | by | when | note".
std::vector<std::string> status_history(ServedTeam& team, Who on, const std::string& uid) {
  std::vector<std::string> out;
  auto logs = team.device(on).ipc("get_client_status_logs", {{"clientId", team.member_id(on, uid)}});
  for (const auto& l : logs.is_array() ? logs : json::array()) {
    out.insert(out.begin(), fmt::format("{} → {} | {} | {} | {}", l.value("fromStatus", ""), l.value("toStatus", ""),
                                        l.value("changedBy", ""), l.value("changedAt", ""),
                                        l["note"].is_string() ? l["note"].get<std::string>() : "-"));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  return fmt::format("\n  {}", fmt::join(lines, "\n  "));
}

TEST(DeletedClient, ASaveWhileItIsDeletedTravelsWithItsFieldsAndItComesBackAlikeEverywhere) {
  ServedTeam team;
  const std::string uid = client_of_first(team, "删除甲", 1);
  set_status(team, kFirst, uid, "已删除");
  ASSERT_TRUE(comes_to_read(team, kAdmin, uid, "status", "已删除"));

  // The administrator writes a note on the deleted client; the owner then sets it back to 服务中,
  // before or after the note reached her device.
  const json loaded = team.edit_form(kAdmin, uid);
  ASSERT_TRUE(loaded.is_object());
  json form = ServedTeam::page_form(loaded);
  form["matchmakerNote"] = "删后管理员备注";
  const json reply = team.save_edits(kAdmin, loaded, form);
  EXPECT_EQ(reply.value("savedFields", json()), json::array({"matchmakerNote"})) << reply.dump();
  set_status(team, kFirst, uid, "服务中");

  EXPECT_TRUE(devices_agree(team));
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(field_on(team, who, uid, "matchmakerNote"), "删后管理员备注") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "status"), "服务中") << ServedTeam::label(who);
  }
}

TEST(StatusHistory, ChangesOnOneDeviceLeaveTheSameHistoryOnTheOtherAlsoAfterItWasOffline) {
  ServedTeam team;
  const std::string online = client_of_first(team, "状态乙", 2);
  const std::string offline = client_of_first(team, "状态丙", 3);

  // Two changes on the owner's device while the administrator's device follows.
  set_status(team, kFirst, online, "服务中");
  ASSERT_TRUE(comes_to_read(team, kAdmin, online, "status", "服务中"));
  set_status(team, kFirst, online, "暂停");
  ASSERT_TRUE(comes_to_read(team, kAdmin, online, "status", "暂停"));

  // Two changes and a delete while the administrator's device pulls nothing.
  team.stop_polling(kAdmin);
  set_status(team, kFirst, offline, "服务中");
  set_status(team, kFirst, offline, "暂停");
  set_status(team, kFirst, offline, "已删除");
  team.start_polling(kAdmin);
  ASSERT_TRUE(comes_to_read(team, kAdmin, offline, "status", "已删除"));
  ASSERT_TRUE(team.settle(kTeamCeiling)) << "the devices did not become quiet";
  // One more pass applies nothing new and writes no row twice.
  team.sync_now(kAdmin);

  for (const auto& [uid, changes] : {std::pair{online, 2u}, std::pair{offline, 3u}}) {
    SCOPED_TRACE(uid);
    const auto owners = status_history(team, kFirst, uid);
    const auto admins = status_history(team, kAdmin, uid);
    EXPECT_EQ(owners.size(), changes) << joined(owners);
    EXPECT_EQ(admins, owners) << "the administrator's history:" << joined(admins) << "\nthe owner's:" << joined(owners);
  }
  // The history reads as the status: the last change ends where the client is.
  const auto last = status_history(team, kAdmin, online);
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(last.back().starts_with("服务中 → 暂停 | ")) << last.back();
}

TEST(MergedSave, BothDevicesListTheReplacedValueAndAUsersOwnSavesListNothing) {
  ServedTeam team;
  const std::string uid = client_of_first(team, "身高丁", 4);

  // The owner opens her form; the administrator saves 身高 172, which reaches the owner before she
  // saves 168 for the same field from the form she opened earlier.
  const json owner_loaded = team.edit_form(kFirst, uid);
  ASSERT_TRUE(owner_loaded.is_object());
  const json admin_loaded = team.edit_form(kAdmin, uid);
  json admin_form = ServedTeam::page_form(admin_loaded);
  admin_form["height"] = 172;
  team.save_edits(kAdmin, admin_loaded, admin_form);
  ASSERT_TRUE(comes_to_read(team, kFirst, uid, "height", 172));
  json owner_form = ServedTeam::page_form(owner_loaded);
  owner_form["height"] = 168;
  const json reply = team.save_edits(kFirst, owner_loaded, owner_form);
  EXPECT_EQ(reply.value("conflictFields", json()), json::array({"height"})) << reply.dump();
  ASSERT_TRUE(comes_to_read(team, kAdmin, uid, "height", 168));
  EXPECT_TRUE(devices_agree(team));

  // Both devices list it with both values: the owner's device kept its user's 168, the
  // administrator's had its 172 replaced. Colleagues are named as each device knows them.
  const std::regex placeholder(R"((管理员|红娘)_\d+)");
  struct Side {
    Who on;
    const char* resolution;
    const char* replaced_by;  // none: not known to the test, but never a placeholder
  };
  for (const Side& side : {Side{kFirst, "local_wins", "管理员"}, Side{kAdmin, "incoming_wins", nullptr}}) {
    SCOPED_TRACE(ServedTeam::label(side.on));
    const auto rows = conflict_rows(team, side.on, uid, "height");
    ASSERT_EQ(rows.size(), 1u) << team.conflicts(side.on).dump();
    const json& row = rows[0];
    EXPECT_EQ(row["resolution"], side.resolution) << row.dump();
    EXPECT_EQ(row["keptValue"], "168") << row.dump();
    EXPECT_EQ(row["replacedValue"], "172") << row.dump();
    for (const char* key : {"keptBy", "replacedBy"}) {
      ASSERT_TRUE(row[key].is_string()) << key << " in " << row.dump();
      EXPECT_FALSE(std::regex_search(row[key].get<std::string>(), placeholder)) << key << " in " << row.dump();
    }
    EXPECT_NE(row["keptBy"], row["replacedBy"]) << row.dump();
    if (side.replaced_by) {
      EXPECT_EQ(row["replacedBy"], side.replaced_by) << row.dump();
    }
  }
  EXPECT_EQ(conflict_rows(team, kAdmin, uid, "height")[0]["keptBy"], "李红娘");
  // A duplicate contact names the client's holder the same way.
  for (const auto& [on, holder] : {std::pair{kFirst, "红娘"}, std::pair{kAdmin, "李红娘"}}) {
    EXPECT_EQ(team.device(on).ipc("check_duplicate_contact", {{"phone", "13900000004"}, {"matchmakerId", team.id(kFirst)}}),
              fmt::format("该手机号已存在，当前归属于红娘：{}", holder))
        << ServedTeam::label(on);
  }

  // The owner saves her weight twice from one form opened before the first save: her own earlier
  // save is nobody's value she replaced.
  const json stale = team.edit_form(kFirst, uid);
  ASSERT_TRUE(stale.is_object());
  for (int weight : {50, 52}) {
    json form = ServedTeam::page_form(stale);
    form["weight"] = weight;
    const json saved = team.save_edits(kFirst, stale, form);
    EXPECT_EQ(saved.value("conflictFields", json()), json::array()) << saved.dump();
  }
  ASSERT_TRUE(comes_to_read(team, kAdmin, uid, "weight", 52));
  EXPECT_TRUE(devices_agree(team));
  for (Who who : {kAdmin, kFirst}) {
    EXPECT_TRUE(conflict_rows(team, who, uid, "weight").empty())
        << ServedTeam::label(who) << ": " << team.conflicts(who).dump();
  }

  // 立即同步 without the cloud answers the system's sentence alone; the network library's words
  // stay in the log.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) team.proxy().cut(method, "/", 1'000'000);
  const auto pressed = team.device(kFirst).post("trigger_manual_sync", json{{"matchmakerId", team.id(kFirst)}}.dump());
  EXPECT_EQ(json::parse(pressed.body, nullptr, false),
            (json{{"error", "HTTP_ERROR"}, {"message", "HTTP 错误: 无法连接云端，本次没有同步"}}))
      << pressed.body;
  team.proxy().clear_rules();
}

}  // namespace
}  // namespace corvalen::test
