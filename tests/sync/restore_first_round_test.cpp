// A restore is whole from the first screen, and colleagues go by their names. Three
// `corvalen --serve` devices (see ServedTeam): after the administrator restores a backup and logs
// in again, her device says it is fetching from her colleagues until each of them has closed its
// answer, and by then it holds every field it held before the restore and her timeline notes on
// her matchmakers' clients, each once, without her pressing 立即同步. A save she makes on the
// restored device before the answers came is no conflict with her own earlier save on her
// colleague's device. Each device names a colleague by the name she goes by wherever it has
// learnt it: status rows, the timeline, the bell and the conflict history.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
constexpr Who kSecond = ServedTeam::kSecond;
constexpr auto kCeiling = kTeamCeiling;

json new_client(const std::string& name, int n) {
  return {{"name", name}, {"gender", "female"}, {"birthDate", "1993-04-11"}, {"phone", fmt::format("1392222{:04}", n)},
          {"occupation", "设计师"}, {"hobbies", "读书"}, {"selfIntro", "你好"}};
}

void change_status(ServedTeam& team, Who on, const std::string& client_uid, const std::string& status) {
  auto changed = team.device(on).ipc("update_member_status", {{"id", team.member_id(on, client_uid)}, {"status", status}});
  EXPECT_FALSE(changed.is_object() && changed.contains("error")) << changed.dump();
}

// A note of `who` on the client's timeline as the detail page writes it (no actor), or an entry
// naming `who` as its actor, as the AI parse of an update writes it.
void add_note(ServedTeam& team, Who who, const std::string& client_uid, const std::string& text, bool with_actor = false) {
  auto added = team.device(who).ipc("add_activity_log", {{"entityType", "member"},
                                                         {"entityId", team.member_id(who, client_uid)},
                                                         {"actionType", "添加记录"},
                                                         {"content", text},
                                                         {"actorId", with_actor ? json(team.id(who)) : json()}});
  EXPECT_TRUE(added.is_number_integer()) << added.dump();
}

// The client's timeline on `on`: "content | actor name" per entry.
std::vector<std::string> timeline(ServedTeam& team, Who on, const std::string& client_uid) {
  std::vector<std::string> out;
  auto entries = team.device(on).ipc("get_entity_timeline", {{"entityType", "member"},
                                                             {"entityId", team.member_id(on, client_uid)}});
  for (const auto& e : entries.is_array() ? entries : json::array()) {
    out.push_back(fmt::format("{} | {}", e["content"].is_string() ? e["content"].get<std::string>() : "-",
                              e["actorName"].is_string() ? e["actorName"].get<std::string>() : "-"));
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

json awaiting(ServedTeam& team, Who who) {
  json status = team.status(who);
  return status.is_object() ? status.value("restoreAwaiting", json::array()) : json::array();
}

// Each of them answers when she presses 立即同步; the administrator's device only polls.
bool colleagues_answer(ServedTeam& team) {
  return eventually(
      [&] {
        team.sync_now(kFirst);
        team.sync_now(kSecond);
        return awaiting(team, kAdmin).empty();
      },
      kCeiling);
}

TEST(RestoreIsWhole, TheFirstRoundAfterTheLoginBringsBackEveryFieldAndTheAdministratorsNotes) {
  ServedTeam team;
  const std::string f0 = team.add_client(kFirst, kFirst, new_client("甲客户", 1));
  const std::string s0 = team.add_client(kSecond, kSecond, new_client("乙客户", 2));
  ASSERT_TRUE(team.settle(kCeiling));
  add_note(team, kAdmin, f0, "备份前的备注");
  ASSERT_TRUE(team.settle(kCeiling));
  TempDir folder;
  const std::string backup = export_team_backup(team, kAdmin, folder.path());

  // After the backup the administrator pauses the first matchmaker's client and serves it again,
  // changes its hobbies, rewrites the second's self-introduction, and writes a note on each; both
  // go to their holders alone.
  change_status(team, kAdmin, f0, "暂停");
  change_status(team, kAdmin, f0, "服务中");
  edit_client(team, kAdmin, f0, {{"hobbies", "管理员备份后的爱好"}});
  edit_client(team, kAdmin, s0, {{"selfIntro", "管理员备份后的自我介绍"}});
  add_note(team, kAdmin, f0, "备份后给甲的备注");
  add_note(team, kAdmin, s0, "备份后给乙的备注");
  ASSERT_TRUE(team.settle(kCeiling));
  const auto before = team.read_clients()[kAdmin];
  const auto f0_notes = timeline(team, kFirst, f0);
  ASSERT_EQ(count_of(f0_notes, "备份后给甲的备注 | -"), 1u) << joined(f0_notes);

  // The colleagues answer only when the test presses 立即同步 for them.
  team.stop_polling(kFirst);
  team.stop_polling(kSecond);
  restore_team_backup(team, kAdmin, backup);

  // Until they have, her device says whom it is fetching from.
  const json waiting = awaiting(team, kAdmin);
  ASSERT_EQ(waiting.size(), 2u) << waiting.dump();
  std::set<std::string> names;
  for (const auto& c : waiting) names.insert(c.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"李红娘", "赵红娘"})) << waiting.dump();

  ASSERT_TRUE(colleagues_answer(team)) << "the colleagues' answers were never closed: " << team.status(kAdmin).dump();
  // The moment nothing is awaited any more, everything is back: read at once, no sync pressed.
  const auto after = team.read_clients()[kAdmin];
  for (const auto& [uid, record] : before) {
    auto now = after.find(uid);
    ASSERT_NE(now, after.end()) << "the restored device lost " << record.value("name", uid);
    for (const auto& [field, value] : record.items())
      EXPECT_EQ(now->second.value(field, json()), value) << uid << " " << field;
  }
  EXPECT_EQ(after.at(f0).value("status", json()), "服务中");
  EXPECT_EQ(after.at(f0).value("hobbies", json()), "管理员备份后的爱好");
  EXPECT_EQ(after.at(s0).value("selfIntro", json()), "管理员备份后的自我介绍");
  auto notes_once = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto f0_back = timeline(team, kAdmin, f0);
    const auto s0_back = timeline(team, kAdmin, s0);
    for (const auto& [lines, note] : {std::pair{&f0_back, "备份前的备注"}, std::pair{&f0_back, "备份后给甲的备注"},
                                      std::pair{&s0_back, "备份后给乙的备注"}}) {
      std::size_t seen = 0;
      for (const auto& l : *lines) seen += l.starts_with(std::string(note) + " |") ? 1 : 0;
      EXPECT_EQ(seen, 1u) << note << " on the restored device:" << joined(*lines);
    }
  };
  notes_once("when the answers were closed");

  // Nobody gets anything twice afterwards, neither the restored device nor the holders.
  for (Who who : {kFirst, kSecond}) team.start_polling(who);
  ASSERT_TRUE(team.settle(kCeiling));
  notes_once("after the team settled");
  EXPECT_EQ(count_of(timeline(team, kFirst, f0), "备份后给甲的备注 | -"), 1u);
  EXPECT_TRUE(awaiting(team, kAdmin).empty());
}

TEST(RestoreIsWhole, HerSaveBeforeTheAnswersCameIsNoConflictWithHerOwnEarlierSaveOnHerColleaguesDevice) {
  ServedTeam team;
  const std::string f0 = team.add_client(kFirst, kFirst, new_client("丙客户", 3));
  ASSERT_TRUE(team.settle(kCeiling));
  TempDir folder;
  const std::string backup = export_team_backup(team, kAdmin, folder.path());
  edit_client(team, kAdmin, f0, {{"hobbies", "恢复前的爱好"}});
  ASSERT_TRUE(team.settle(kCeiling));

  team.stop_polling(kFirst);
  restore_team_backup(team, kAdmin, backup);
  // Her restored form still shows the backup's hobbies; she saves them again before her
  // colleague's answer is in.
  edit_client(team, kAdmin, f0, {{"hobbies", "恢复后的爱好"}});
  team.start_polling(kFirst);
  ASSERT_TRUE(colleagues_answer(team));
  ASSERT_TRUE(team.settle(kCeiling));

  for (Who who : {kAdmin, kFirst}) {
    EXPECT_EQ(team.edit_form(who, f0).value("hobbies", json()), "恢复后的爱好") << ServedTeam::label(who);
    const json rows = team.conflicts(who, team.member_id(who, f0));
    for (const auto& row : rows.is_array() ? rows : json::array())
      EXPECT_NE(row.value("fieldName", ""), "hobbies") << ServedTeam::label(who) << ": " << row.dump();
  }
}

// What the page does at login: the device's own row takes the name its user goes by.
void name_devices(ServedTeam& team) {
  for (auto [who, name] : {std::pair{kAdmin, "王主管"}, std::pair{kFirst, "李红娘"}, std::pair{kSecond, "赵红娘"}}) {
    auto named = team.device(who).ipc("apply_cloud_identity", {{"matcherDbId", team.id(who)}, {"name", name}});
    EXPECT_TRUE(named.is_boolean()) << named.dump();
  }
}

std::vector<std::string> status_rows(ServedTeam& team, Who on, const std::string& uid) {
  std::vector<std::string> out;
  auto logs = team.device(on).ipc("get_client_status_logs", {{"clientId", team.member_id(on, uid)}});
  for (const auto& l : logs.is_array() ? logs : json::array())
    out.push_back(fmt::format("{}→{} | {}", l.value("fromStatus", ""), l.value("toStatus", ""), l.value("changedBy", "")));
  return out;
}

std::vector<std::string> bell(ServedTeam& team, Who on) {
  std::vector<std::string> out;
  for (const auto& n : team.notifications(on)) out.push_back(n.value("content", ""));
  return out;
}

TEST(ColleagueNames, EachDeviceNamesItsColleaguesByTheNamesTheyGoBy) {
  ServedTeam team;
  name_devices(team);
  const std::string uid = team.add_client(kFirst, kFirst, new_client("丁客户", 4));
  ASSERT_TRUE(team.settle(kCeiling));

  // Both change the client's status and write a note; the administrator edits it.
  change_status(team, kFirst, uid, "服务中");
  ASSERT_TRUE(team.settle(kCeiling));
  change_status(team, kAdmin, uid, "暂停");
  edit_client(team, kAdmin, uid, {{"hobbies", "管理员改的爱好"}});
  add_note(team, kAdmin, uid, "管理员的备注", true);
  add_note(team, kFirst, uid, "红娘的备注", true);
  ASSERT_TRUE(team.settle(kCeiling));

  // Both save the height from forms loaded before either save: the later save replaces the other's.
  const json first_loaded = team.edit_form(kFirst, uid);
  const json admin_loaded = team.edit_form(kAdmin, uid);
  json admin_form = ServedTeam::page_form(admin_loaded);
  admin_form["height"] = 172;
  team.save_edits(kAdmin, admin_loaded, admin_form);
  ASSERT_TRUE(eventually([&] { team.sync_now(kFirst); return team.edit_form(kFirst, uid).value("height", json()) == 172; },
                         kCeiling));
  json first_form = ServedTeam::page_form(first_loaded);
  first_form["height"] = 168;
  team.save_edits(kFirst, first_loaded, first_form);
  ASSERT_TRUE(team.settle(kCeiling));

  struct Sees {
    Who on;
    const char* colleague;
  };
  const std::regex role_only(R"(^(管理员|红娘)(_\d+)?$)");
  for (const Sees& s : {Sees{kFirst, "王主管"}, Sees{kAdmin, "李红娘"}}) {
    SCOPED_TRACE(ServedTeam::label(s.on));
    const auto statuses = status_rows(team, s.on, uid);
    EXPECT_EQ(count_of(statuses, "待审核→服务中 | 李红娘"), 1u) << joined(statuses);
    EXPECT_EQ(count_of(statuses, "服务中→暂停 | 王主管"), 1u) << joined(statuses);
    const auto lines = timeline(team, s.on, uid);
    EXPECT_EQ(count_of(lines, "管理员的备注 | 王主管"), 1u) << joined(lines);
    EXPECT_EQ(count_of(lines, "红娘的备注 | 李红娘"), 1u) << joined(lines);
    // The bell rings for the client's owner.
    if (s.on == kFirst) {
      const auto notices = bell(team, s.on);
      const std::string from = fmt::format("【客户资料更新】{} 更新了客户「丁客户」", s.colleague);
      EXPECT_NE(std::find(notices.begin(), notices.end(), from), notices.end()) << joined(notices);
    }
    const json rows = team.conflicts(s.on, team.member_id(s.on, uid));
    bool height = false;
    for (const auto& row : rows.is_array() ? rows : json::array()) {
      if (row.value("fieldName", "") != "height") continue;
      height = true;
      for (const char* key : {"keptBy", "replacedBy"}) {
        ASSERT_TRUE(row[key].is_string()) << row.dump();
        EXPECT_FALSE(std::regex_match(row[key].get<std::string>(), role_only)) << key << " in " << row.dump();
      }
    }
    EXPECT_TRUE(height) << rows.dump();
  }
}

}  // namespace
}  // namespace corvalen::test
