// An administrator's restore of a backup takes back nothing that the team did after the backup was
// taken. Three `corvalen --serve` devices (see ServedTeam): the administrator exports a backup,
// every device edits, the administrator imports the backup and logs in again (the login puts it in
// place), every device edits again. Once the devices are quiet, each reads the newest value of
// every field, the client added after the backup is on the administrator's device again, and her
// Lamport clock has not gone back. What the administrator changed after the backup on her
// colleagues' clients and work orders went to them alone: it comes back from them, asked for by the
// restored device, and the three devices end alike without anyone editing again.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"
#include "sync/sync_event.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr Who kSecond = ServedTeam::kSecond;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr seconds kCeiling{60};

// A new client: distinct contact values per client, as the duplicate check wants them.
json new_client(const std::string& name, int n) {
  return {{"name", name}, {"gender", "female"}, {"birthDate", "1994-05-12"}, {"phone", fmt::format("1391111{:04}", n)},
          {"occupation", "会计"}, {"hobbies", "读书"}, {"selfIntro", "你好"}};
}

void edit(ServedTeam& team, Who on, const std::string& client_uid, const json& changes) {
  json form = team.edit_form(on, client_uid);
  ASSERT_TRUE(form.is_object()) << ServedTeam::label(on) << " does not hold " << client_uid;
  form.update(changes);
  auto saved = team.save(on, form);
  EXPECT_TRUE(saved.is_null()) << ServedTeam::label(on) << " could not save: " << saved.dump();
}

std::int64_t lamport_clock(ServedTeam& team, Who who) {
  auto status = team.status(who);
  return status.is_object() ? status.value("lamportClock", std::int64_t{-1}) : -1;
}

// What each device's status says, for a wait that did not end.
std::string statuses(ServedTeam& team) {
  std::string out;
  for (Who who : ServedTeam::kEveryone) out += "\n  " + ServedTeam::label(who) + " " + team.status(who).dump();
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Two clients of the first matchmaker and one of the second, numbered from `n`, settled on every
// device that holds them.
struct Clients {
  std::string f0, f1, s0;
};
Clients add_clients(ServedTeam& team, int n) {
  Clients c{team.add_client(kFirst, kFirst, new_client("甲客户0", n)),
            team.add_client(kFirst, kFirst, new_client("甲客户1", n + 1)),
            team.add_client(kSecond, kSecond, new_client("乙客户0", n + 10))};
  EXPECT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";
  return c;
}

TEST(RestoreRewindsNothing, EditsMadeAfterTheBackupSurviveItsRestoreOnEveryDevice) {
  ServedTeam team;
  const auto [f0, f1, s0] = add_clients(team, 10);
  TempDir folder;
  const std::string backup = export_team_backup(team, kAdmin, folder.path());

  // After the backup: each owner edits a client of hers, the first adds one, and the
  // administrator writes a note on a client of the first.
  edit(team, kFirst, f0, {{"occupation", "律师"}});
  edit(team, kSecond, s0, {{"selfIntro", "备份之后的自我介绍"}});
  edit(team, kAdmin, f1, {{"matchmakerNote", "管理员备份后的备注"}});
  const std::string f2 = team.add_client(kFirst, kFirst, new_client("甲客户2", 12));
  ASSERT_TRUE(team.settle(kCeiling)) << "the edits after the backup did not settle:" << statuses(team);
  ASSERT_NE(team.member_id(kAdmin, f2), 0) << "the client added after the backup never reached the administrator";
  const std::int64_t clock_before = lamport_clock(team, kAdmin);
  ASSERT_GT(clock_before, 0);

  restore_team_backup(team, kAdmin, backup);
  EXPECT_GE(lamport_clock(team, kAdmin), clock_before) << "the restore took the administrator's clock back";

  // After the restore: everyone edits again, the administrator the same note once more.
  edit(team, kFirst, f0, {{"hobbies", "爬山"}});
  edit(team, kSecond, s0, {{"occupation", "教师"}});
  edit(team, kAdmin, f1, {{"matchmakerNote", "管理员恢复后的备注"}});
  ASSERT_TRUE(team.settle(kCeiling)) << "the edits after the restore did not settle:" << statuses(team);

  const ServedTeam::Reads reads = team.read_clients();
  auto lines = ServedTeam::differences(reads);
  EXPECT_TRUE(lines.empty()) << "clients read differently on the devices that hold them:" << joined(lines);

  struct Expected {
    std::string client_uid;
    Who owner;
    std::string field;
    std::string value;
  };
  const std::vector<Expected> newest = {
      {f0, kFirst, "occupation", "律师"},          {f0, kFirst, "hobbies", "爬山"},
      {s0, kSecond, "selfIntro", "备份之后的自我介绍"}, {s0, kSecond, "occupation", "教师"},
      {f1, kFirst, "matchmakerNote", "管理员恢复后的备注"}, {f2, kFirst, "name", "甲客户2"},
  };
  for (const auto& e : newest) {
    for (Who who : {kAdmin, e.owner}) {
      const auto& held = reads[who];
      auto client = held.find(e.client_uid);
      if (client == held.end()) {
        ADD_FAILURE() << ServedTeam::label(who) << " does not hold " << e.client_uid << " (" << e.field << ")";
        continue;
      }
      EXPECT_EQ(client->second.value(e.field, json()), e.value)
          << ServedTeam::label(who) << ", " << e.client_uid << " " << e.field;
    }
  }
  EXPECT_GE(lamport_clock(team, kAdmin), clock_before);
}

// Edits on every device after `restored`'s backup, the restore, and nobody editing again: every
// device ends with what it held before the restore, field by field, clients and work orders. The
// administrator writes on both matchmakers' clients (her edits go to their holders alone), moves
// the work order and follows it up; each matchmaker edits her own client (the first one field the
// administrator also changed, once that has reached her) and the first follows the work order up.
void restore_after_edits_everywhere(Who restored) {
  ServedTeam team;
  const auto [f0, f1, s0] = add_clients(team, 30);
  // The administrator, who holds both clients, opens a work order; it goes to both matchmakers.
  auto created = team.device(kAdmin).ipc(
      "create_work_order", {{"initiatorId", team.member_id(kAdmin, f0)}, {"targetId", team.member_id(kAdmin, s0)},
                            {"score", 80}});
  ASSERT_TRUE(created.is_number_integer()) << created.dump();
  const std::string order = "甲客户0|乙客户0";
  ASSERT_TRUE(team.settle(kCeiling)) << "the work order did not settle:" << statuses(team);

  TempDir folder;
  const std::string backup = export_team_backup(team, restored, folder.path());

  edit(team, kAdmin, f1, {{"matchmakerNote", "管理员备份后的备注"}, {"hobbies", "管理员备份后的爱好"}});
  edit(team, kAdmin, s0, {{"selfIntro", "管理员备份后的自我介绍"}});
  edit(team, kFirst, f0, {{"occupation", "律师"}});
  edit(team, kSecond, s0, {{"occupation", "教师"}});
  ASSERT_TRUE(team.settle(kCeiling)) << "the first edits after the backup did not settle:" << statuses(team);
  edit(team, kFirst, f1, {{"hobbies", "甲备份后的爱好"}});
  auto follow_up = [&](Who who, const std::string& text) {
    auto added = team.device(who).ipc("add_work_order_followup", {{"orderId", team.work_order_id(who, order)},
                                                                  {"content", text},
                                                                  {"imagePaths", json::array()}});
    EXPECT_TRUE(added.is_object()) << ServedTeam::label(who) << " could not follow up: " << added.dump();
  };
  auto moved = team.device(kAdmin).ipc("update_work_order_status",
                                       {{"orderId", team.work_order_id(kAdmin, order)}, {"newStatus", "约见排期中"}});
  EXPECT_TRUE(moved.is_null()) << moved.dump();
  follow_up(kAdmin, "管理员备份后的跟进");
  follow_up(kFirst, "甲备份后的跟进");
  ASSERT_TRUE(team.settle(kCeiling)) << "the edits after the backup did not settle:" << statuses(team);
  const ServedTeam::Reads clients_before = team.read_clients();
  const ServedTeam::Reads orders_before = team.read_work_orders();
  ASSERT_TRUE(ServedTeam::differences(clients_before).empty()) << joined(ServedTeam::differences(clients_before));
  ASSERT_TRUE(ServedTeam::differences(orders_before).empty()) << joined(ServedTeam::differences(orders_before));

  restore_team_backup(team, restored, backup);

  ServedTeam::Reads clients, orders;
  const bool alike = eventually(
      [&] {
        if (!team.settle(kCeiling)) return false;
        clients = team.read_clients();
        orders = team.read_work_orders();
        return clients == clients_before && orders == orders_before;
      },
      kCeiling * 3);
  EXPECT_TRUE(alike) << "the devices did not come back to what they held before the restore:" << statuses(team);
  EXPECT_TRUE(ServedTeam::differences(clients).empty()) << joined(ServedTeam::differences(clients));
  EXPECT_TRUE(ServedTeam::differences(orders).empty()) << joined(ServedTeam::differences(orders));
  for (Who who : ServedTeam::kEveryone) {
    for (const auto& [uid, record] : clients_before[who]) {
      auto now = clients[who].find(uid);
      if (now == clients[who].end()) {
        ADD_FAILURE() << ServedTeam::label(who) << " no longer holds " << record.value("name", uid);
        continue;
      }
      for (const auto& [field, value] : record.items())
        EXPECT_EQ(now->second.value(field, json()), value) << ServedTeam::label(who) << ", " << uid << " " << field;
    }
  }
  // The fields that went to someone else alone, read on the restored device by name.
  const auto& mine = clients[restored];
  ASSERT_TRUE(mine.contains(f0) && mine.contains(f1));
  EXPECT_EQ(mine.at(f1).value("matchmakerNote", json()), "管理员备份后的备注");
  EXPECT_EQ(mine.at(f1).value("hobbies", json()), "甲备份后的爱好");
  EXPECT_EQ(mine.at(f0).value("occupation", json()), "律师");
  if (restored == kAdmin) {
    ASSERT_TRUE(mine.contains(s0));
    EXPECT_EQ(mine.at(s0).value("selfIntro", json()), "管理员备份后的自我介绍");
  }
  ASSERT_TRUE(orders[restored].contains(order));
  EXPECT_EQ(orders[restored].at(order).value("status", json()), "约见排期中");
  EXPECT_EQ(orders[restored].at(order)["progressRecords"].size(), 2u);
}

TEST(RestoreRewindsNothing, WhatTheAdministratorChangedOnlyOnHerColleaguesRecordsComesBackFromThem) {
  restore_after_edits_everywhere(kAdmin);
}

// A colleague that restates a client older than this device holds it (as a device restored from a
// backup does when it sends its records again) gets the record back as it stands here, and the
// exchange ends there.
TEST(RestoreRewindsNothing, ARestatementOlderThanTheHoldersRecordIsAnsweredWithItOnce) {
  ServedTeam team;
  const std::string f0 = team.add_client(kFirst, kFirst, new_client("甲客户0", 50));
  edit(team, kFirst, f0, {{"name", "甲客户零"}});
  ASSERT_TRUE(team.settle(kCeiling)) << "the client did not settle:" << statuses(team);

  // The administrator's device, as if restored, restates the client with the name it had long ago.
  const json old_version = {{"lamport", 1}, {"time", "2001-01-01T00:00:00.000000000Z"}, {"origin", team.id(kAdmin)}};
  json restated = {{"client_uid", f0}, {"matchmaker_id", team.id(kFirst)}, {"name", "甲客户旧名"}};
  restated["edit_versions"] = json::array({json{{"lamport", 1},
                                                {"time", "2001-01-01T00:00:00.000000000Z"},
                                                {"origin", team.id(kAdmin)},
                                                {"fields", {{"name", old_version}}}}});
  sync::SyncEvent event = sync::new_sync_event("member_created", restated, team.id(kAdmin));
  event.lamport_clock = 2;
  team.send_as(kAdmin, kFirst, event);

  // The matchmaker keeps her name and sends her record back: the administrator applies it.
  std::int64_t applied_by_admin = 0;
  ASSERT_TRUE(eventually(
      [&] {
        team.sync_now(kFirst);
        applied_by_admin += std::max<std::int64_t>(team.sync_now(kAdmin), 0);
        return applied_by_admin > 0;
      },
      kCeiling))
      << "the matchmaker never answered the older restatement:" << statuses(team);
  ASSERT_TRUE(team.settle(kCeiling)) << "the answer was answered again and again:" << statuses(team);
  for (Who who : {kAdmin, kFirst}) {
    auto held = team.edit_form(who, f0);
    ASSERT_TRUE(held.is_object()) << ServedTeam::label(who);
    EXPECT_EQ(held.value("name", json()), "甲客户零") << ServedTeam::label(who);
  }
}

}  // namespace
}  // namespace corvalen::test
