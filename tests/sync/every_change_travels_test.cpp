// Every change of a client or a work order made on one device of an agency reaches the other
// devices that hold it, whatever path made it and whatever happened to the device after it
// answered. Three `corvalen --serve` devices (the administrator and two matchmakers, see
// ServedTeam): status changes, service records and a delete through the detail page's commands;
// edits and a new client each followed at once by SIGKILL of the device that made them, which is
// then started again on its own data folder; and two matchmakers ending one work order in the same
// second to two different final states, where the state that stands and its reason must agree.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>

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
constexpr Who kSecond = ServedTeam::kSecond;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr seconds kCeiling{60};


// The client's detail on `on` ("<none>" when the device does not hold it).
json detail_on(ServedTeam& team, Who on, const std::string& client_uid) {
  auto form = team.edit_form(on, client_uid);
  return form.is_object() ? form : json("<none>");
}

// Whether `on` comes to read `field` of the client as `value`, pulling as the page's 立即同步 does.
::testing::AssertionResult comes_to_read(ServedTeam& team, Who on, const std::string& client_uid,
                                         const std::string& field, const json& value) {
  json last;
  if (eventually([&] {
        team.sync_now(on);
        last = detail_on(team, on, client_uid);
        return last.is_object() && last.value(field, json()) == value;
      }, kCeiling))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ServedTeam::label(on) << " still reads " << field << " of " << client_uid
                                       << " as " << (last.is_object() ? last.value(field, json()) : last).dump()
                                       << ", not " << value.dump();
}

json service_records_on(ServedTeam& team, Who on, const std::string& client_uid) {
  return team.device(on).ipc("get_client_service_records", {{"clientId", team.member_id(on, client_uid)}});
}

TEST(EveryChangeTravels, StatusChangesServiceRecordsAndADeleteReachTheOtherHolder) {
  ServedTeam team;
  const std::string x = team.add_client(kFirst, kFirst, client_form("周晓梅", 41));
  const std::string y = team.add_client(kSecond, kSecond, client_form("吴建国", 42));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";

  // A status change on the detail page, from the owner up and from the administrator down.
  auto status = [&](Who on, const std::string& uid, const std::string& to) {
    auto changed = team.device(on).ipc("update_member_status", {{"id", team.member_id(on, uid)}, {"status", to}});
    EXPECT_TRUE(changed.is_null()) << ServedTeam::label(on) << ": " << changed.dump();
  };
  status(kFirst, x, "暂停");
  EXPECT_TRUE(comes_to_read(team, kAdmin, x, "status", "暂停"));
  status(kAdmin, y, "已过期");
  EXPECT_TRUE(comes_to_read(team, kSecond, y, "status", "已过期"));

  // Service records whose rules move the expiry and the status: a purchase by the owner, a
  // refund by the administrator.
  auto record = [&](Who on, const std::string& uid, const std::string& type, const json& expiry) {
    auto added = team.device(on).ipc("add_service_record", {{"clientId", team.member_id(on, uid)},
                                                            {"recordType", type},
                                                            {"packageName", type + "套餐"},
                                                            {"amount", 1280},
                                                            {"recordDate", "2026-12-01"},
                                                            {"expiryDate", expiry},
                                                            {"notes", nullptr}});
    EXPECT_TRUE(added.is_number_integer()) << ServedTeam::label(on) << ": " << added.dump();
  };
  record(kSecond, y, "购买服务", "2031-06-30");  // 已过期 comes back into service
  EXPECT_TRUE(comes_to_read(team, kAdmin, y, "membershipExpireTime", "2031-06-30"));
  EXPECT_TRUE(comes_to_read(team, kAdmin, y, "status", "服务中"));
  record(kAdmin, y, "退费", nullptr);  // clears the expiry, pauses the client
  EXPECT_TRUE(comes_to_read(team, kSecond, y, "status", "暂停"));
  EXPECT_TRUE(comes_to_read(team, kSecond, y, "membershipExpireTime", json()));

  // Both records are on both holders, whoever wrote them.
  for (Who on : {kAdmin, kSecond}) {
    json records;
    EXPECT_TRUE(eventually([&] {
      team.sync_now(on);
      records = service_records_on(team, on, y);
      return records.is_array() && records.size() == 2;
    }, kCeiling)) << ServedTeam::label(on) << " holds the service records " << records.dump();
    std::multiset<std::string> types;
    for (const auto& r : records.is_array() ? records : json::array()) types.insert(r.value("type", ""));
    EXPECT_EQ(types, (std::multiset<std::string>{"购买服务", "退费"})) << ServedTeam::label(on) << " " << records.dump();
  }

  // A status of 已删除 is the delete it says: the administrator's copy is deleted too, and drops
  // out of the lists that leave deleted clients out.
  status(kFirst, x, "已删除");
  EXPECT_TRUE(comes_to_read(team, kAdmin, x, "status", "已删除"));
  auto count = team.device(kAdmin).ipc("get_member_count");
  EXPECT_EQ(count, 1) << "the administrator counts " << count.dump() << " clients";
}

TEST(EveryChangeTravels, WhatAnsweredBeforeAKillReachesTheOthersAfterTheRestart) {
  ServedTeam team;
  const std::string x = team.add_client(kFirst, kFirst, client_form("郑雅琴", 51));
  const std::string y = team.add_client(kSecond, kSecond, client_form("冯志强", 52));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";

  // Each write answers and its device is killed at once, before anything else can happen there.
  struct Case {
    std::string label;
    Who on;
    std::function<void()> write;
    std::function<std::string()> uid;  // the client it wrote, found once the device is back
    std::string field;
    json value;
  };
  auto edit = [&](Who on, const std::string& uid, const std::string& field, const json& value) {
    auto form = team.edit_form(on, uid);
    ASSERT_TRUE(form.is_object()) << ServedTeam::label(on) << " does not hold " << uid;
    form[field] = value;
    auto saved = team.save(on, form);
    EXPECT_TRUE(saved.is_null()) << ServedTeam::label(on) << ": " << saved.dump();
  };
  auto known = [](const std::string& uid) { return [uid] { return uid; }; };
  json new_client = client_form("韩冬", 53);
  new_client["matchmakerId"] = team.id(kFirst);
  const std::vector<Case> cases = {
      {"an edit by the owner", kFirst, [&] { edit(kFirst, x, "occupation", "教师"); }, known(x), "occupation", "教师"},
      {"an edit by the administrator", kAdmin, [&] { edit(kAdmin, y, "matchmakerNote", "周末可约"); }, known(y),
       "matchmakerNote", "周末可约"},
      {"a status change", kSecond,
       [&] {
         auto changed = team.device(kSecond).ipc("update_member_status",
                                                 {{"id", team.member_id(kSecond, y)}, {"status", "暂停"}});
         EXPECT_TRUE(changed.is_null()) << changed.dump();
       },
       known(y), "status", "暂停"},
      {"a new client", kFirst,
       [&] {
         auto added = team.device(kFirst).ipc("add_member", {{"data", new_client}});
         EXPECT_TRUE(added.is_number_integer()) << added.dump();
       },
       [&] {
         for (const auto& [uid, view] : team.clients(kFirst))
           if (view.value("name", "") == "韩冬") return uid;
         return std::string();
       },
       "name", "韩冬"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.write();
    team.kill_and_restart(c.on);
    const std::string uid = c.uid();
    ASSERT_FALSE(uid.empty()) << ServedTeam::label(c.on) << " lost its own write";
    // The restarted device still holds its own write, and the other holder comes to hold it.
    EXPECT_EQ(detail_on(team, c.on, uid).value(c.field, json()), c.value) << ServedTeam::label(c.on);
    const Who other = c.on == kAdmin ? kSecond : kAdmin;
    EXPECT_TRUE(comes_to_read(team, other, uid, c.field, c.value));
  }
}

// The work order `key` as the device's list gives it, its termination reason included ("<none>"
// when the device does not hold it).
json listed_order(ServedTeam& team, Who who, const std::string& key) {
  auto list = team.device(who).ipc("get_work_orders");
  for (const auto& o : list.is_array() ? list : json::array())
    if (o.value("initiatorName", "") + "|" + o.value("targetName", "") == key) return o;
  return "<none>";
}

// Whether every device came to read `check` true of the work order `key`; `last` holds the reads.
::testing::AssertionResult every_device_reads(ServedTeam& team, const std::string& key,
                                              const std::function<bool(const json&)>& check,
                                              std::array<json, 3>* reads = nullptr) {
  std::array<json, 3> scratch;
  std::array<json, 3>& last = reads ? *reads : scratch;
  const bool reached = eventually(
      [&] {
        bool all = true;
        for (Who who : ServedTeam::kEveryone) {
          team.sync_now(who);
          last[who] = listed_order(team, who, key);
          all = all && last[who].is_object() && check(last[who]);
        }
        return all;
      },
      kCeiling);
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << key << " did not come to agree:\n  administrator " << last[kAdmin].dump()
                                       << "\n  matchmaker 1 " << last[kFirst].dump() << "\n  matchmaker 2 "
                                       << last[kSecond].dump();
}

TEST(EveryChangeTravels, AWorkOrderEndedTwiceInOneSecondHoldsTheReasonOfTheStateThatStands) {
  ServedTeam team;
  // Two orders, each between a client of each matchmaker; in each, the two end it the other way
  // round, so that one of them ends 成功脱单 whichever device's move wins.
  const std::array<std::pair<std::string, std::string>, 2> names{{{"林晓雨", "陈志远"}, {"何静", "许峰"}}};
  std::array<std::string, 2> keys;
  std::array<std::pair<std::string, std::string>, 2> uids;
  for (int i = 0; i < 2; ++i) {
    uids[i] = {team.add_client(kFirst, kFirst, client_form(names[i].first, 61 + 2 * i)),
               team.add_client(kSecond, kSecond, client_form(names[i].second, 62 + 2 * i))};
    keys[i] = names[i].first + "|" + names[i].second;
  }
  ASSERT_TRUE(team.settle(kCeiling)) << "the clients did not reach the administrator";
  auto move = [&](Who who, const std::string& key, const std::string& to, std::optional<std::string> reason = {}) {
    json args = {{"orderId", team.work_order_id(who, key)}, {"newStatus", to}};
    if (reason) args["terminationReason"] = *reason;
    auto moved = team.device(who).ipc("update_work_order_status", args);
    EXPECT_TRUE(moved.is_null()) << ServedTeam::label(who) << " could not move " << key << " to " << to << ": "
                                 << moved.dump();
  };
  for (int i = 0; i < 2; ++i) {
    auto created = team.device(kAdmin).ipc("create_work_order", {{"initiatorId", team.member_id(kAdmin, uids[i].first)},
                                                                 {"targetId", team.member_id(kAdmin, uids[i].second)},
                                                                 {"score", 80}});
    ASSERT_TRUE(created.is_number_integer()) << created.dump();
    ASSERT_TRUE(every_device_reads(team, keys[i], [](const json& o) { return o["status"] == "待双方确认"; }));
    move(kAdmin, keys[i], "约见排期中");
    move(kAdmin, keys[i], "撮合跟进中");
    ASSERT_TRUE(every_device_reads(team, keys[i], [](const json& o) { return o["status"] == "撮合跟进中"; }));
  }

  // Back to back, within a second: the order is ended by one matchmaker as a success and by the
  // other as terminated, with a reason.
  move(kSecond, keys[0], "已终止", "对方拒绝");
  move(kFirst, keys[0], "成功脱单");
  move(kFirst, keys[1], "已终止", "客户取消");
  move(kSecond, keys[1], "成功脱单");
  ASSERT_TRUE(team.settle(kCeiling)) << "the final moves did not settle";

  bool a_success = false;
  for (const auto& key : keys) {
    std::string state;
    std::array<json, 3> reads;
    EXPECT_TRUE(every_device_reads(
        team, key,
        [&](const json& o) {
          if (state.empty()) state = o.value("status", "");
          return o["status"] == state;
        },
        &reads))
        << key << " ends in different states";
    a_success = a_success || state == "成功脱单";
    for (Who who : ServedTeam::kEveryone) {
      const json& order = reads[who];
      if (!order.is_object() || order.value("status", "") != "成功脱单") continue;
      EXPECT_TRUE(order.value("terminationReason", json()).is_null())
          << ServedTeam::label(who) << " holds " << key << " as 成功脱单 with the termination reason "
          << order["terminationReason"].dump();
    }
  }
  EXPECT_TRUE(a_success) << "neither order ended 成功脱单: nothing was tested of a success's reason";
}

}  // namespace
}  // namespace corvalen::test
