// Every device of an agency ends with the same clients and work orders, and no edit is lost
// without a trace. Three `corvalen --serve` devices (the administrator and two matchmakers, see
// ServedTeam) run rounds of concurrent edits of shared clients, a delayed edit held back by the
// proxy in front of the first matchmaker's device, and concurrent moves of one work order to two
// different final states. Once the devices are quiet, what each one reads back through the page's
// commands (client details with contact values opened, the work-order list, progress records) is
// compared for every record held on more than one device, and every edit that lost is looked for
// in the conflict history of the devices that made or received it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Who = ServedTeam::Who;
using Reads = ServedTeam::Reads;
using std::chrono::seconds;

constexpr Who kAdmin = ServedTeam::kAdmin;
constexpr Who kFirst = ServedTeam::kFirst;
constexpr Who kSecond = ServedTeam::kSecond;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr seconds kCeiling{60};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Waits until the devices are quiet and read the same, or are quiet and keep reading the same
// differences (they will not converge any more); the last reads of clients and work orders.
std::pair<Reads, Reads> converged_reads(ServedTeam& team) {
  const auto deadline = std::chrono::steady_clock::now() + kCeiling;
  std::vector<std::string> before;
  for (;;) {
    const bool quiet = team.settle(std::max(std::chrono::milliseconds(0),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())));
    Reads clients = team.read_clients();
    Reads orders = team.read_work_orders();
    auto now = ServedTeam::differences(clients);
    auto more = ServedTeam::differences(orders);
    now.insert(now.end(), more.begin(), more.end());
    if (!quiet) {
      ADD_FAILURE() << "the devices did not become quiet within " << kCeiling.count() << " s:"
                    << "\n  administrator " << team.status(kAdmin).dump() << "\n  matchmaker 1 "
                    << team.status(kFirst).dump() << "\n  matchmaker 2 " << team.status(kSecond).dump();
      return {clients, orders};
    }
    if (now.empty() || now == before || std::chrono::steady_clock::now() >= deadline) return {clients, orders};
    before = std::move(now);
  }
}

void expect_no_differences(const Reads& reads, std::string_view what) {
  auto lines = ServedTeam::differences(reads);
  EXPECT_TRUE(lines.empty()) << what << " read differently on the devices that hold them:" << joined(lines);
}

// The resolutions of the device's conflict rows for one of its clients.
std::multiset<std::string> resolutions(ServedTeam& team, Who on, const std::string& client_uid) {
  std::multiset<std::string> out;
  const std::int64_t local = team.member_id(on, client_uid);
  if (local == 0) return out;
  for (const auto& row : team.conflicts(on, local)) out.insert(row.value("resolution", ""));
  return out;
}

std::string listed(const std::multiset<std::string>& s) {
  std::string out = "[";
  for (const auto& v : s) out += (out.size() > 1 ? ", " : "") + v;
  return out + "]";
}

// A new client's form: distinct contact values per client, as the duplicate check wants them.

// One edit of a client: the fields it sets, on the device that makes it.
struct Edit {
  Who on;
  std::string client_uid;
  json changes;
};

// Loads every edit's form first and saves them all after, back to back: no device sees another's
// edit of the same client before making its own, and the saves fall within about a second.
void edit_concurrently(ServedTeam& team, const std::vector<Edit>& edits) {
  std::vector<json> forms;
  for (const auto& e : edits) forms.push_back(team.edit_form(e.on, e.client_uid));
  for (std::size_t i = 0; i < edits.size(); ++i) {
    ASSERT_TRUE(forms[i].is_object()) << ServedTeam::label(edits[i].on) << " does not hold " << edits[i].client_uid;
    forms[i].update(edits[i].changes);
    auto saved = team.save(edits[i].on, forms[i]);
    EXPECT_TRUE(saved.is_null()) << ServedTeam::label(edits[i].on) << " could not save: " << saved.dump();
  }
}

void edit(ServedTeam& team, Who on, const std::string& client_uid, const json& changes) {
  edit_concurrently(team, {{on, client_uid, changes}});
}

// The value a device reads for one field of a client ("<none>" when it does not hold it).
json field_on(ServedTeam& team, Who on, const std::string& client_uid, const std::string& field) {
  auto form = team.edit_form(on, client_uid);
  return form.is_object() ? form.value(field, json()) : json("<none>");
}

TEST(Convergence, ConcurrentClientEditsEndTheSameOnEveryDeviceAndLosersAreInTheConflictHistory) {
  ServedTeam team;
  // Clients of each matchmaker (added on the owner's device, sent to the administrator), and two
  // the administrator imports for the first matchmaker, which stay on her device.
  std::array<std::vector<std::string>, 3> own;
  for (int i = 0; i < 5; ++i) {
    own[kFirst].push_back(team.add_client(kFirst, kFirst, client_form(fmt::format("甲客户{}", i), 10 + i)));
    own[kSecond].push_back(team.add_client(kSecond, kSecond, client_form(fmt::format("乙客户{}", i), 20 + i)));
  }
  auto imported = team.device(kAdmin).ipc(
      "bulk_add_members", {{"members", {client_form("导入客户一", 91), client_form("导入客户二", 92)}},
                           {"matchmakerId", team.id(kFirst)}});
  EXPECT_EQ(imported, 2) << imported.dump();
  ASSERT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";
  for (Who owner : {kFirst, kSecond})
    for (const auto& uid : own[owner]) ASSERT_NE(team.member_id(kAdmin, uid), 0) << uid << " is not on the administrator's device";

  const auto& f = own[kFirst];
  const auto& s = own[kSecond];

  // Round 1, every device polling: the administrator and the owners edit in the same second.
  // [0]: different fields on each side; [1]: the same field on both; [2]: the owner alone.
  edit_concurrently(team, {{kAdmin, f[0], {{"matchmakerNote", "管理员备注甲0"}, {"status", "服务中"}}},
                           {kAdmin, s[0], {{"matchmakerNote", "管理员备注乙0"}, {"status", "服务中"}}},
                           {kAdmin, f[1], {{"hobbies", "管理员写的爱好甲1"}}},
                           {kAdmin, s[1], {{"hobbies", "管理员写的爱好乙1"}}},
                           {kFirst, f[0], {{"occupation", "教师"}, {"phone", "13900000010"}}},
                           {kSecond, s[0], {{"occupation", "医生"}, {"phone", "13900000020"}}},
                           {kFirst, f[1], {{"hobbies", "红娘写的爱好甲1"}}},
                           {kSecond, s[1], {{"hobbies", "红娘写的爱好乙1"}}},
                           {kFirst, f[2], {{"occupation", "律师"}, {"wechat", "wx_new_12"}}}});
  ASSERT_TRUE(team.settle(kCeiling)) << "round 1 did not settle";

  // Round 2, the second matchmaker's polling stopped: she goes on editing her copies while the
  // administrator edits the same clients and pulls her edits.
  team.stop_polling(kSecond);
  edit(team, kAdmin, s[2], {{"matchmakerNote", "管理员备注乙2"}});
  edit(team, kSecond, s[2], {{"occupation", "工程师"}, {"matchmakerNote", "红娘备注乙2"}});
  edit(team, kSecond, s[3], {{"phone", "13900000023"}});
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    return field_on(team, kAdmin, s[3], "phone") == "13900000023";
  }, kCeiling)) << "the new phone of " << s[3] << " did not reach the administrator: "
                << field_on(team, kAdmin, s[3], "phone");
  // Having received the new phone, the administrator edits another field of that client.
  edit(team, kAdmin, s[3], {{"status", "暂停"}});
  edit(team, kSecond, s[3], {{"selfIntro", "我喜欢旅行"}});
  team.start_polling(kSecond);
  ASSERT_TRUE(team.settle(kCeiling)) << "round 2 did not settle";

  // Round 3: after the owner's new phone of round 1 arrived, the administrator edits the note
  // again; the phone must not go back to the old number on either device.
  edit(team, kAdmin, f[0], {{"matchmakerNote", "管理员第二次备注甲0"}});

  // The delayed edit: the first matchmaker's first save is held on its way to the relay (her
  // polling stopped, so that nothing else sends it) while her second save of the same field goes
  // through; the first arrives last.
  team.stop_polling(kFirst);
  team.proxy().hold("POST", "/api/sync/events");
  const std::size_t uploads = team.proxy().forwarded("POST", "/api/sync/events");
  edit(team, kFirst, f[3], {{"selfIntro", "第一版自我介绍"}});
  ASSERT_TRUE(eventually([&] { return team.proxy().held() == 1; }, kCeiling)) << "the first save was never sent";
  edit(team, kFirst, f[3], {{"selfIntro", "第二版自我介绍"}});
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    return field_on(team, kAdmin, f[3], "selfIntro") == "第二版自我介绍";
  }, kCeiling)) << "the second save did not reach the administrator: " << field_on(team, kAdmin, f[3], "selfIntro");
  team.proxy().release_held();
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") >= uploads + 2; }, kCeiling))
      << "the held save never reached the relay";
  team.start_polling(kFirst);

  auto [clients, orders] = converged_reads(team);
  expect_no_differences(clients, "clients");
  expect_no_differences(orders, "work orders");

  // Imported clients send nothing: they stay on the administrator's device alone.
  std::size_t local_only = 0;
  for (const auto& [uid, view] : clients[kAdmin])
    if (!clients[kFirst].contains(uid) && !clients[kSecond].contains(uid)) ++local_only;
  EXPECT_EQ(local_only, 2u);

  // What each device must show, whoever's event arrived first.
  struct Expect {
    Who owner;
    std::string uid;
    std::string field;
    json value;
  };
  const std::vector<Expect> expected = {
      {kFirst, f[0], "matchmakerNote", "管理员第二次备注甲0"}, {kFirst, f[0], "status", "服务中"},
      {kFirst, f[0], "occupation", "教师"},                    {kFirst, f[0], "phone", "13900000010"},
      {kSecond, s[0], "matchmakerNote", "管理员备注乙0"},      {kSecond, s[0], "status", "服务中"},
      {kSecond, s[0], "occupation", "医生"},                   {kSecond, s[0], "phone", "13900000020"},
      {kFirst, f[2], "occupation", "律师"},                    {kFirst, f[2], "wechat", "wx_new_12"},
      {kSecond, s[2], "occupation", "工程师"},                 {kSecond, s[3], "phone", "13900000023"},
      {kSecond, s[3], "status", "暂停"},                       {kSecond, s[3], "selfIntro", "我喜欢旅行"},
      {kFirst, f[3], "selfIntro", "第二版自我介绍"},
  };
  for (const auto& e : expected) {
    for (Who who : {kAdmin, e.owner}) {
      const json& view = clients[who][e.uid];
      EXPECT_EQ(view.value(e.field, json()), e.value)
          << ServedTeam::label(who) << " reads " << e.field << " of " << view.value("name", e.uid) << " as "
          << view.value(e.field, json()).dump();
    }
  }

  // Both sides changed the same field: one value stands everywhere, and the other is in the
  // conflict history of the device that kept its own ("local_wins") and of the one whose own edit
  // was replaced ("incoming_wins").
  struct SameField {
    Who owner;
    std::string uid;
    std::string field;
    json by_admin;
    json by_owner;
  };
  for (const auto& c : {SameField{kFirst, f[1], "hobbies", "管理员写的爱好甲1", "红娘写的爱好甲1"},
                        SameField{kSecond, s[1], "hobbies", "管理员写的爱好乙1", "红娘写的爱好乙1"},
                        SameField{kSecond, s[2], "matchmakerNote", "管理员备注乙2", "红娘备注乙2"}}) {
    const json value = clients[kAdmin][c.uid].value(c.field, json());
    EXPECT_TRUE(value == c.by_admin || value == c.by_owner) << c.uid << " " << c.field << " reads " << value.dump();
    const auto on_admin = resolutions(team, kAdmin, c.uid);
    const auto on_owner = resolutions(team, c.owner, c.uid);
    const bool admin_won = value == c.by_admin;
    EXPECT_TRUE(on_admin.contains(admin_won ? "local_wins" : "incoming_wins"))
        << c.uid << " " << c.field << " ended " << value.dump() << "; the administrator's conflict history holds "
        << listed(on_admin) << ", " << ServedTeam::label(c.owner) << "'s holds " << listed(on_owner);
    EXPECT_TRUE(on_owner.contains(admin_won ? "incoming_wins" : "local_wins"))
        << c.uid << " " << c.field << " ended " << value.dump() << "; " << ServedTeam::label(c.owner)
        << "'s conflict history holds " << listed(on_owner) << ", the administrator's holds " << listed(on_admin);
  }
  // The held first save arrived after the second: it lost on the administrator's device.
  EXPECT_TRUE(resolutions(team, kAdmin, f[3]).contains("local_wins"))
      << "the administrator's conflict history of " << f[3] << " holds " << listed(resolutions(team, kAdmin, f[3]));
}

// Whether every device came to read `check` true of the work order `key`; the failure names what
// each device read.
::testing::AssertionResult reached_everyone(ServedTeam& team, const std::string& key,
                                            const std::function<bool(const json&)>& check, std::string_view what) {
  std::array<json, 3> last;
  const bool reached = eventually(
      [&] {
        bool all = true;
        for (Who who : ServedTeam::kEveryone) {
          team.sync_now(who);
          auto orders = team.work_orders(who);
          last[who] = orders.contains(key) ? orders[key] : json("<none>");
          all = all && last[who].is_object() && check(last[who]);
        }
        return all;
      },
      kCeiling);
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " did not reach every device within " << kCeiling.count() << " s:"
                                       << "\n  administrator " << last[kAdmin].dump() << "\n  matchmaker 1 "
                                       << last[kFirst].dump() << "\n  matchmaker 2 " << last[kSecond].dump();
}

TEST(Convergence, ConcurrentMovesOfAWorkOrderToTwoFinalStatesEndInOneStateEverywhere) {
  ServedTeam team;
  const std::string x = team.add_client(kFirst, kFirst, client_form("林晓雨", 31));
  const std::string y = team.add_client(kSecond, kSecond, client_form("陈志远", 32));
  ASSERT_TRUE(team.settle(kCeiling)) << "the clients did not reach the administrator";
  // The administrator, who holds both clients, opens the work order; it goes to both matchmakers.
  auto created = team.device(kAdmin).ipc(
      "create_work_order", {{"initiatorId", team.member_id(kAdmin, x)}, {"targetId", team.member_id(kAdmin, y)},
                            {"score", 80}});
  ASSERT_TRUE(created.is_number_integer()) << created.dump();
  const std::string key = "林晓雨|陈志远";
  ASSERT_TRUE(reached_everyone(team, key, [](const json& o) { return o["status"] == "待双方确认"; }, "the new work order"));

  auto move = [&](Who who, const std::string& to, std::optional<std::string> reason = std::nullopt) {
    json args = {{"orderId", team.work_order_id(who, key)}, {"newStatus", to}};
    if (reason) args["terminationReason"] = *reason;
    auto moved = team.device(who).ipc("update_work_order_status", args);
    EXPECT_TRUE(moved.is_null()) << ServedTeam::label(who) << " could not move it to " << to << ": " << moved.dump();
  };
  auto follow_up = [&](Who who, const std::string& text) {
    auto added = team.device(who).ipc(
        "add_work_order_followup",
        {{"orderId", team.work_order_id(who, key)}, {"content", text}, {"imagePaths", json::array()}});
    EXPECT_TRUE(added.is_object()) << ServedTeam::label(who) << " could not follow up: " << added.dump();
  };
  auto records = [](std::size_t n) {
    return [n](const json& o) { return o["progressRecords"].size() == n; };
  };

  move(kFirst, "约见排期中");
  follow_up(kFirst, "约了周六见面");
  ASSERT_TRUE(reached_everyone(team, key, [&](const json& o) { return o["status"] == "约见排期中" && records(1)(o); },
                               "the first matchmaker's move and follow-up"));
  move(kSecond, "撮合跟进中");
  follow_up(kSecond, "女方反馈不错");
  ASSERT_TRUE(reached_everyone(team, key, [&](const json& o) { return o["status"] == "撮合跟进中" && records(2)(o); },
                               "the second matchmaker's move and follow-up"));

  // Both matchmakers close it in the same second, to two different final states.
  move(kFirst, "成功脱单");
  move(kSecond, "已终止", "对方拒绝");

  auto [clients, orders] = converged_reads(team);
  expect_no_differences(clients, "clients");
  expect_no_differences(orders, "work orders");
  for (Who who : ServedTeam::kEveryone) {
    ASSERT_TRUE(orders[who].contains(key)) << ServedTeam::label(who) << " lost the work order";
    EXPECT_EQ(orders[who][key]["progressRecords"].size(), 2u) << ServedTeam::label(who);
  }
  const json final_state = orders[kAdmin][key]["status"];
  EXPECT_TRUE(final_state == "成功脱单" || final_state == "已终止") << final_state.dump();

  // The loser's own final state was replaced: its device says so ("incoming_wins"). The losing
  // move was turned down where it met the winning one: on the winner's device, or on the
  // administrator's when it arrived there second and went no further. A work order's conflict
  // names no client.
  const Who winner = final_state == "成功脱单" ? kFirst : kSecond;
  const Who loser = winner == kFirst ? kSecond : kFirst;
  std::array<std::multiset<std::string>, 3> found;
  for (Who who : ServedTeam::kEveryone)
    for (const auto& row : team.conflicts(who))
      if (row["memberId"].is_null()) found[who].insert(row.value("resolution", ""));
  const std::string held = fmt::format("; the conflict histories of work orders hold: administrator {}, {} {}, {} {}",
                                       listed(found[kAdmin]), ServedTeam::label(winner), listed(found[winner]),
                                       ServedTeam::label(loser), listed(found[loser]));
  EXPECT_TRUE(found[loser].contains("incoming_wins"))
      << "the work order ended " << final_state.dump() << ", replacing " << ServedTeam::label(loser)
      << "'s own final state" << held;
  EXPECT_TRUE(found[winner].contains("local_wins") || found[kAdmin].contains("local_wins"))
      << "the work order ended " << final_state.dump() << ", and no device turned down "
      << ServedTeam::label(loser) << "'s move" << held;
}

}  // namespace
}  // namespace corvalen::test
