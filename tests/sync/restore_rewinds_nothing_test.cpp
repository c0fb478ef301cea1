// An administrator's restore of a backup takes back nothing that the team did after the backup was
// taken. Three `corvalen --serve` devices (see ServedTeam): the administrator exports a backup,
// every device edits, the administrator imports the backup and logs in again (the login puts it in
// place), every device edits again. Once the devices are quiet, each reads the newest value of
// every field, the client added after the backup is on the administrator's device again, and her
// Lamport clock has not gone back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/served_team.hpp"
#include "support/test_support.hpp"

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

TEST(RestoreRewindsNothing, EditsMadeAfterTheBackupSurviveItsRestoreOnEveryDevice) {
  ServedTeam team;
  const std::string f0 = team.add_client(kFirst, kFirst, new_client("甲客户0", 10));
  const std::string f1 = team.add_client(kFirst, kFirst, new_client("甲客户1", 11));
  const std::string s0 = team.add_client(kSecond, kSecond, new_client("乙客户0", 20));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";

  TempDir folder;
  const std::string backup = (folder.path() / "团队.qvx_bak").string();
  auto exported = team.device(kAdmin).ipc("export_encrypted_backup",
                                          {{"password", "备份口令"}, {"savePath", backup}, {"enableEscrow", false}});
  ASSERT_TRUE(exported.is_null()) << exported.dump();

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

  auto imported = team.device(kAdmin).ipc("import_secure_backup", {{"password", "备份口令"}, {"filePath", backup}});
  ASSERT_TRUE(imported.is_null()) << imported.dump();
  team.log_out_and_in(kAdmin);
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

}  // namespace
}  // namespace corvalen::test
