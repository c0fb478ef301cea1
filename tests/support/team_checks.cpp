/*
 * Builds the team tests' common steps from ServedTeam's commands. Clients are named by uid, which
 * holds on every device, and turned into a device's own member id where a command needs one. Reads
 * and edits both go through the edit form. Checks that wait return an AssertionResult, so the
 * calling test decides whether a failure stops it.
 */
#include "support/team_checks.hpp"

#include "support/eventually.hpp"

namespace corvalen::test {

using nlohmann::json;

// Uses EXPECT because ASSERT cannot leave a function that returns a value; the uid comes back even
// when a later check failed.
std::string shared_client(ServedTeam& team, const json& form) {
  const std::string uid = team.add_client(kFirst, kFirst, form);
  EXPECT_FALSE(uid.empty()) << "the new client was not added";
  EXPECT_TRUE(team.settle(kTeamCeiling)) << "the new client did not settle";
  EXPECT_NE(team.member_id(kAdmin, uid), 0) << "the new client is not on the administrator's device";
  return uid;
}

void edit_client(ServedTeam& team, Who on, const std::string& uid, const json& changes) {
  json form = team.edit_form(on, uid);
  ASSERT_TRUE(form.is_object()) << ServedTeam::label(on) << " does not hold " << uid;
  // Replaces only the top-level keys in `changes`: {"status": "暂停"} alters the status and saves
  // the other fields as just read.
  form.update(changes);
  auto saved = team.save(on, form);
  EXPECT_TRUE(saved.is_null()) << ServedTeam::label(on) << " could not save: " << saved.dump();
}

json field_on(ServedTeam& team, Who on, const std::string& uid, const char* field) {
  auto form = team.edit_form(on, uid);
  return form.is_object() ? form.value(field, json()) : json("<none>");
}

::testing::AssertionResult comes_to_read(ServedTeam& team, Who on, const std::string& uid, const char* field,
                                         const json& value) {
  json last;
  if (eventually([&] {
        // Pulls before each read, since the value can only arrive from another device; `last`
        // outlives the tries for the failure message.
        team.sync_now(on);
        last = field_on(team, on, uid, field);
        return last == value;
      }, kTeamCeiling))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ServedTeam::label(on) << " still reads " << field << " as " << last.dump()
                                       << ", not " << value.dump();
}

std::vector<json> conflict_rows(ServedTeam& team, Who on, const std::string& uid, const std::string& field) {
  std::vector<json> rows;
  for (const auto& row : team.conflicts(on, team.member_id(on, uid))) {
    // A row without a fieldName gives null, which equals no string, so it is left out.
    if (row.value("fieldName", json()) == field) rows.push_back(row);
  }
  return rows;
}

::testing::AssertionResult devices_agree(ServedTeam& team, bool (*quiet)(const nlohmann::json&)) {
  // Settling comes first: devices compared while events are still on their way could differ
  // without anything being wrong.
  if (!team.settle(kTeamCeiling, quiet)) return ::testing::AssertionFailure() << "the devices did not become quiet";
  const auto lines = ServedTeam::differences(team.read_clients());
  if (lines.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the devices read the clients differently:";
  for (const auto& l : lines) failure << "\n  " << l;
  return failure;
}

std::string export_team_backup(ServedTeam& team, Who who, const std::filesystem::path& folder) {
  const std::string backup = (folder / "团队.qvx_bak").string();
  auto exported = team.device(who).ipc("export_encrypted_backup",
                                       {{"password", "备份口令"}, {"savePath", backup}, {"enableEscrow", false}});
  EXPECT_TRUE(exported.is_null()) << exported.dump();
  return backup;
}

void restore_team_backup(ServedTeam& team, Who who, const std::string& backup) {
  auto imported = team.device(who).ipc("import_secure_backup", {{"password", "备份口令"}, {"filePath", backup}});
  // Stops here on a refused import, so that the login below does not run without a backup to put
  // in place.
  ASSERT_TRUE(imported.is_null()) << imported.dump();
  team.log_out_and_in(who);
}

}  // namespace corvalen::test
