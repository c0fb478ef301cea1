// The page's 立即同步 and conflict history on three `corvalen --serve` devices (see ServedTeam):
// with the cloud unreachable for the first matchmaker's device (her proxy cuts every request),
// a manual sync answers a failure of its own kind and the status's last contact with the cloud
// stays where it was while she works on; once the cloud is back, one press sends what waited in
// her queue, so that the administrator holds it after her own press, without a retry timer (the
// status tells the device offline, then reachable, and the hall counts what its list lists). A
// field both sides changed is listed by the client's name, the form's label of the field, the
// kept and the replaced value (contact values masked) and who made each.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Who = ServedTeam::Who;
using std::chrono::seconds;

constexpr Who kAdmin = ServedTeam::kAdmin;
constexpr Who kFirst = ServedTeam::kFirst;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr seconds kCeiling{60};

// A client of the add form living in Nanjing (the field the conflict changes on both sides).
json nanjing_client(const std::string& name, int n) {
  return client_form(name, n, {{"currentResidence", "南京"}});
}

// The manual sync's answer as the page receives it: the bridge's status and the value.
std::pair<int, json> press_sync_now(ServedTeam& team, Who who) {
  auto raw = team.device(who).post("trigger_manual_sync", json{{"matchmakerId", team.id(who)}}.dump());
  return {raw.status, json::parse(raw.body, nullptr, false)};
}

std::int64_t count_of(const json& status, const char* key) {
  return status.contains(key) && status[key].is_number_integer() ? status[key].get<std::int64_t>() : -1;
}

TEST(ManualSync, FailsWhileTheCloudIsUnreachableAndSendsWhatWaitedOnceItIsBack) {
  ServedTeam team;
  ASSERT_TRUE(team.settle(kCeiling)) << "the team did not come up quiet";
  const json reached = team.status(kFirst);
  ASSERT_TRUE(reached["lastCloudContactAt"].is_string()) << reached.dump();

  // Every request of the first matchmaker's device is cut off in transit from now on.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) team.proxy().cut(method, "/", 1'000'000);
  auto [status, offline] = press_sync_now(team, kFirst);
  EXPECT_EQ(status, 400) << offline.dump();
  EXPECT_EQ(offline.value("error", ""), "HTTP_ERROR") << offline.dump();
  const json cut_off = team.status(kFirst);
  // The status says the device is offline (the settings page's polling state follows it).
  EXPECT_EQ(cut_off["cloudReachable"], false) << cut_off.dump();

  // She goes on working: a new client waits in her queue, and the last contact stays.
  const std::string uid = team.add_client(kFirst, kFirst, nanjing_client("周离线", 51));
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(eventually([&] { return count_of(team.status(kFirst), "deferredEventsCount") > 0; }, kCeiling))
      << "the new client never waited in the queue: " << team.status(kFirst).dump();
  // A press while still offline fails again and leaves the client waiting for its next retry.
  EXPECT_EQ(press_sync_now(team, kFirst).second.value("error", ""), "HTTP_ERROR");
  const json waiting = team.status(kFirst);
  EXPECT_GT(count_of(waiting, "deferredEventsCount"), 0) << waiting.dump();
  EXPECT_EQ(waiting["lastCloudContactAt"], cut_off["lastCloudContactAt"]) << waiting.dump();
  EXPECT_EQ(team.member_id(kAdmin, uid), 0);

  // The cloud is back: one press on each side, and the administrator holds the client.
  team.proxy().clear_rules();
  auto [back, applied] = press_sync_now(team, kFirst);
  ASSERT_EQ(back, 200) << applied.dump();
  const json after = team.status(kFirst);
  EXPECT_EQ(after["cloudReachable"], true) << after.dump();
  EXPECT_EQ(count_of(after, "deferredEventsCount"), 0) << after.dump();
  ASSERT_TRUE(after["lastCloudContactAt"].is_string()) << after.dump();
  EXPECT_GE(after["lastCloudContactAt"].get<std::string>(), waiting["lastCloudContactAt"].get<std::string>());
  EXPECT_GE(team.sync_now(kAdmin), 1);
  EXPECT_NE(team.member_id(kAdmin, uid), 0) << "the client waiting on the first matchmaker's device did not arrive";

  // The hall's counts beside the list on both sides, after the client travelled.
  for (Who who : {kAdmin, kFirst}) {
    auto hall = json::parse(team.device(who).post("get_dashboard_data", "{}").body, nullptr, false);
    auto list = json::parse(
        team.device(who).post("get_members", json{{"filter", json::object()}, {"matchmakerId", team.id(who)}}.dump()).body,
        nullptr, false);
    ASSERT_TRUE(hall.is_object() && list.is_object()) << hall.dump() << list.dump();
    EXPECT_EQ(hall["smartCounts"]["all"], list["total"]) << hall.dump();
    EXPECT_GE(list["total"].get<std::int64_t>(), 1);
  }
}

TEST(ConflictHistory, ARowNamesTheClientTheFieldAndBothValuesMaskingContacts) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, nanjing_client("孙冲突", 52));
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(team.settle(kCeiling)) << "the new client did not reach the administrator";
  ASSERT_NE(team.member_id(kAdmin, uid), 0);

  // Neither device hears of the other's edit before making its own.
  team.stop_polling(kAdmin);
  team.stop_polling(kFirst);
  json on_admin = team.edit_form(kAdmin, uid);
  json on_first = team.edit_form(kFirst, uid);
  ASSERT_TRUE(on_admin.is_object() && on_first.is_object());
  on_admin.update(json{{"wechat", "wx_admin_1111"}, {"currentResidence", "上海"}});
  on_first.update(json{{"wechat", "wx_first_2222"}, {"currentResidence", "杭州"}});
  EXPECT_TRUE(team.save(kAdmin, on_admin).is_null());
  EXPECT_TRUE(team.save(kFirst, on_first).is_null());
  team.start_polling(kAdmin);
  team.start_polling(kFirst);
  ASSERT_TRUE(team.settle(kCeiling)) << "the two edits did not settle";

  struct Field {
    const char* name;
    const char* label;
    std::set<std::string> values;  // as the history shows them
    std::vector<std::string> hidden;  // parts of the values the history must never show
  };
  const Field fields[] = {
      {"x.im", "微信号", {"wx_****1111", "wx_****2222"}, {"admin", "first"}},
      {"current_residence", "现住地", {"上海", "杭州"}, {}},
  };
  for (Who who : {kAdmin, kFirst}) {
    const json rows = team.conflicts(who, team.member_id(who, uid));
    for (const auto& f : fields) {
      SCOPED_TRACE(fmt::format("{} on the {}'s device", f.name, ServedTeam::label(who)));
      const json* row = nullptr;
      for (const auto& r : rows)
        if (r.value("fieldName", "") == f.name) row = &r;
      ASSERT_NE(row, nullptr) << rows.dump();
      EXPECT_EQ((*row)["clientName"], "孙冲突") << row->dump();
      EXPECT_EQ((*row)["fieldLabel"], f.label) << row->dump();
      ASSERT_TRUE((*row)["keptValue"].is_string() && (*row)["replacedValue"].is_string()) << row->dump();
      const std::set<std::string> shown{(*row)["keptValue"].get<std::string>(),
                                        (*row)["replacedValue"].get<std::string>()};
      EXPECT_EQ(shown, f.values) << row->dump();
      for (const auto& part : f.hidden) EXPECT_EQ(row->dump().find(part), std::string::npos) << row->dump();
      // Who made each side and when: one of them is the first matchmaker's edit.
      for (const char* key : {"keptBy", "replacedBy", "keptAt", "replacedAt"})
        EXPECT_TRUE((*row)[key].is_string()) << key << " in " << row->dump();
      EXPECT_NE((*row)["keptBy"], (*row)["replacedBy"]) << row->dump();
    }
  }
}

}  // namespace
}  // namespace corvalen::test
