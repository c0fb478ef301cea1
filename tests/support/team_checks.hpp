// What the tests of one agency on three devices (ServedTeam) ask of it again and again: who is
// who, how long one wait may take, a client that its owner's and the administrator's devices both
// hold, a field as a device's edit form reads it, an edit saved from that form, pulling until a
// device reads a value, a field's rows of the conflict history, whether the devices read every
// client alike, and a device's backup taken and put back. The waits are
// on what the devices read, never on time alone. Failures of a command are test failures (through
// ServedDevice). Single-threaded use, like ServedTeam.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/served_team.hpp"

namespace corvalen::test {

using Who = ServedTeam::Who;
inline constexpr Who kAdmin = ServedTeam::kAdmin;
inline constexpr Who kFirst = ServedTeam::kFirst;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
inline constexpr std::chrono::seconds kTeamCeiling{60};

// A client of the first matchmaker added on her device with the form fields `form`, once the
// devices settled and the administrator's holds it; its client uid ("" after a failure, which is
// a test failure too).
std::string shared_client(ServedTeam& team, const nlohmann::json& form);

// `on` saves the client's edit form with `changes` over it, as the page does; a device that does
// not hold the client, or a refused save, is a test failure.
void edit_client(ServedTeam& team, Who on, const std::string& uid, const nlohmann::json& changes);

// `field` of the client as `on`'s edit form reads it: null when the form has no such field, the
// text "<none>" when the device does not hold the client.
nlohmann::json field_on(ServedTeam& team, Who on, const std::string& uid, const char* field);

// Whether `on` comes to read `field` of the client as `value` within kTeamCeiling, pulling as
// 立即同步 does; the failure names what it still reads.
::testing::AssertionResult comes_to_read(ServedTeam& team, Who on, const std::string& uid, const char* field,
                                         const nlohmann::json& value);

// The rows of `field` (its name as the history stores it) in `on`'s conflict history of the client.
std::vector<nlohmann::json> conflict_rows(ServedTeam& team, Who on, const std::string& uid, const std::string& field);

// Whether the devices become quiet (by `quiet`) within kTeamCeiling and then read every client
// they hold alike; the failure lists each difference.
::testing::AssertionResult devices_agree(ServedTeam& team,
                                         bool (*quiet)(const nlohmann::json&) = &ServedTeam::quiet);

// `who` exports a backup of its device (password "备份口令", no escrow) into `folder`; its path.
std::string export_team_backup(ServedTeam& team, Who who, const std::filesystem::path& folder);
// `who` imports that backup and logs out and in again: the login puts it in place.
void restore_team_backup(ServedTeam& team, Who who, const std::string& backup);

}  // namespace corvalen::test
