// What the administrator's device sends when she writes a client that is not her own, or names
// another matchmaker in the form of one that is: three `corvalen --serve` devices (ServedTeam). A
// client she adds for a matchmaker who reports to her is that matchmaker's and goes down to her
// device; no write on her device ever queues an event addressed to her own account (it could only
// fail there, sealed with keys her device does not hold, and stay counted as failed).
#include <gtest/gtest.h>

#include <functional>

#include "support/client_form.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;


// Whether the device has nothing that failed or waits to leave, under any sending account (an
// event queued there as another account counts under that account): no failed event, no failed or
// pending delivery, no deferred event.
::testing::AssertionResult nothing_failed(ServedTeam& team, Who on) {
  for (Who sender : ServedTeam::kEveryone) {
    const json status = team.device(on).ipc("get_sync_status", {{"matchmakerId", team.id(sender)}});
    for (const char* key : {"failedEventsCount", "deliveryFailedTotal", "deliveryPendingTotal", "deferredEventsCount"}) {
      if (status.value(key, 0) != 0)
        return ::testing::AssertionFailure() << ServedTeam::label(on) << " counts " << key << " as "
                                             << ServedTeam::label(sender) << ": " << status.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(AdministratorWrites, AClientSheAddsForAMatchmakerIsTheMatchmakersAndReachesHerDevice) {
  ServedTeam team;
  const std::string uid = team.add_client(kAdmin, kFirst, client_form("郑雨桐", 1, {{"phone", "13600001111"}}));
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(field_on(team, kAdmin, uid, "matchmakerId"), team.id(kFirst));

  EXPECT_TRUE(comes_to_read(team, kFirst, uid, "name", "郑雨桐"));
  EXPECT_EQ(field_on(team, kFirst, uid, "matchmakerId"), team.id(kFirst));
  EXPECT_EQ(field_on(team, kFirst, uid, "phone"), "13600001111") << "sealed under the owner's key";
  EXPECT_EQ(field_on(team, ServedTeam::kSecond, uid, "name"), "<none>") << "not the second matchmaker's";
  ASSERT_TRUE(team.settle(kTeamCeiling));
  for (Who who : ServedTeam::kEveryone) EXPECT_TRUE(nothing_failed(team, who));
}

// Every member write on the administrator's device, on her own client and on a matchmaker's:
// none leaves an event that fails or waits, and the matchmaker's client reaches the matchmaker.
TEST(AdministratorWrites, NoWriteOnHerDeviceIsAddressedToHerOwnAccount) {
  ServedTeam team;
  const std::string own = team.add_client(kAdmin, kAdmin, client_form("钱慧", 2, {{"phone", "13600002222"}}));
  const std::string theirs = shared_client(team, client_form("孙浩", 3, {{"phone", "13600003333"}}));
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(theirs.empty());
  ASSERT_TRUE(team.settle(kTeamCeiling));

  auto save_naming = [&](const std::string& uid, Who named, const char* occupation) {
    json form = ServedTeam::page_form(team.edit_form(kAdmin, uid));
    form["matchmakerId"] = team.id(named);
    form["occupation"] = occupation;
    const json saved = team.save(kAdmin, form);
    EXPECT_FALSE(saved.contains("code")) << saved.dump();
  };
  auto status_of = [&](const std::string& uid, const char* status) {
    const json changed = team.device(kAdmin).ipc("update_member_status",
                                                  {{"id", team.member_id(kAdmin, uid)}, {"status", status}});
    EXPECT_TRUE(changed.is_null()) << changed.dump();
  };
  auto record_for = [&](const std::string& uid) {
    const json added = team.device(kAdmin).ipc(
        "add_service_record", {{"clientId", team.member_id(kAdmin, uid)},
                               {"recordType", "咨询"}, {"packageName", "咨询套餐"},
                               {"recordDate", "2026-12-01"}, {"notes", "面谈"}});
    EXPECT_TRUE(added.is_number_integer()) << added.dump();
  };
  const struct {
    const char* what;
    std::function<void()> write;
  } writes[] = {
      {"her own client saved with a form naming the first matchmaker", [&] { save_naming(own, kFirst, "律师"); }},
      {"her own client's status", [&] { status_of(own, "暂停"); }},
      {"a service record of her own client", [&] { record_for(own); }},
      {"the matchmaker's client saved", [&] { save_naming(theirs, kFirst, "教师"); }},
      {"the matchmaker's client's status", [&] { status_of(theirs, "暂停"); }},
      {"a service record of the matchmaker's client", [&] { record_for(theirs); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.write();
    ASSERT_TRUE(team.settle(kTeamCeiling));
    EXPECT_TRUE(nothing_failed(team, kAdmin));
  }
  EXPECT_EQ(field_on(team, kFirst, own, "name"), "<none>") << "her own client stays hers";
  EXPECT_EQ(field_on(team, kFirst, theirs, "occupation"), "教师");
  EXPECT_EQ(field_on(team, kFirst, theirs, "status"), "暂停");
}

}  // namespace
}  // namespace corvalen::test
