#include "support/team_checks.hpp"

#include "support/eventually.hpp"

namespace corvalen::test {

using nlohmann::json;

std::string shared_client(ServedTeam& team, const json& form) {
  const std::string uid = team.add_client(kFirst, kFirst, form);
  EXPECT_FALSE(uid.empty()) << "the new client was not added";
  EXPECT_TRUE(team.settle(kTeamCeiling)) << "the new client did not settle";
  EXPECT_NE(team.member_id(kAdmin, uid), 0) << "the new client is not on the administrator's device";
  return uid;
}

json field_on(ServedTeam& team, Who on, const std::string& uid, const char* field) {
  auto form = team.edit_form(on, uid);
  return form.is_object() ? form.value(field, json()) : json("<none>");
}

::testing::AssertionResult comes_to_read(ServedTeam& team, Who on, const std::string& uid, const char* field,
                                         const json& value) {
  json last;
  if (eventually([&] {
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
    if (row.value("fieldName", json()) == field) rows.push_back(row);
  }
  return rows;
}

::testing::AssertionResult devices_agree(ServedTeam& team) {
  if (!team.settle(kTeamCeiling)) return ::testing::AssertionFailure() << "the devices did not become quiet";
  const auto lines = ServedTeam::differences(team.read_clients());
  if (lines.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the devices read the clients differently:";
  for (const auto& l : lines) failure << "\n  " << l;
  return failure;
}

}  // namespace corvalen::test
