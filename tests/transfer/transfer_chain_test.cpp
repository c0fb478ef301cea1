// A client the administrator moves between her matchmakers again and again, on three `corvalen
// --serve` devices against one stand-in (see ServedTeam): after every move the client is listed
// on its holder's device and on no former holder's, and the team page's count of each
// matchmaker's clients equals what her device lists. A record of the administrator's from before
// the client left a matchmaker waits on that matchmaker's device, named in its sync status, and is
// applied once the client is hers again; what a matchmaker claims of a client she never held is
// still refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using enum ServedTeam::Who;

// A client of the add form with a height and a residence (fields the transfer carries).
json chain_client(const std::string& name, int n) {
  return client_form(name, n, {{"height", 158 + n}, {"currentResidence", "上海"}});
}

void transfer(ServedTeam& team, const std::string& uid, Who to) {
  auto moved = team.device(kAdmin).ipc("batch_transfer_clients", {{"clientIds", json::array({team.member_id(kAdmin, uid)})},
                                                                  {"targetMatchmakerId", team.id(to)},
                                                                  {"operatorName", "王主管"}});
  ASSERT_TRUE(moved.is_array()) << moved.dump();
  if (to == kAdmin) return;  // taken back: nothing is delivered to anyone
  ASSERT_EQ(moved.size(), 1u) << moved.dump();
  EXPECT_EQ(moved[0]["state"], "delivered") << moved.dump();
}

// How many clients the device lists (a matchmaker's: her own).
std::int64_t listed(ServedTeam& team, Who on) {
  auto page = team.device(on).ipc("get_members", {{"filter", json::object()}, {"page", 1}, {"pageSize", 500},
                                                  {"matchmakerId", team.id(on)}});
  return page.is_object() ? page.value("total", std::int64_t{-1}) : -1;
}

// The team page's count of the matchmaker's clients on the administrator's device.
std::int64_t team_page_count(ServedTeam& team, Who of) {
  auto stats = team.device(kAdmin).ipc("get_dashboard_stats");
  for (const auto& row : stats.value("matchmakerStats", json::array()))
    if (row.value("id", std::int64_t{0}) == team.id(of)) return row.value("memberCount", std::int64_t{-1});
  return -1;
}

// After the devices settled: the client listed on `holder` alone, under her, and each
// matchmaker's count on the team page equal to what her device lists.
void expect_held_by(ServedTeam& team, const std::string& uid, Who holder, const std::string& step) {
  ASSERT_TRUE(team.settle(kTeamCeiling)) << step << ": the devices did not become quiet";
  for (Who who : {kFirst, kSecond}) {
    EXPECT_EQ(team.member_id(who, uid) != 0, who == holder) << step << ": " << ServedTeam::label(who);
    EXPECT_EQ(team_page_count(team, who), listed(team, who)) << step << ": the team page's count of "
                                                            << ServedTeam::label(who);
    EXPECT_EQ(team.status(who).value("refusedEventsCount", -1), 0) << step << ": " << ServedTeam::label(who);
  }
  EXPECT_EQ(field_on(team, holder, uid, "matchmakerId"), team.id(holder)) << step;
  EXPECT_EQ(field_on(team, kAdmin, uid, "matchmakerId"), team.id(holder)) << step;
}

TEST(TransferChain, AClientMovedAwayAndBackEndsOnItsHolderAloneWithEqualCounts) {
  ServedTeam team;
  const std::string uid = shared_client(team, chain_client("苏婉", 1));
  // A second client of hers that stays, so that the counts are not only zero and one.
  shared_client(team, chain_client("何静", 2));

  transfer(team, uid, kSecond);
  expect_held_by(team, uid, kSecond, "B→C");
  transfer(team, uid, kFirst);
  expect_held_by(team, uid, kFirst, "B→C→B");
  // The holder's edit after the move back reaches the administrator.
  json form = team.edit_form(kFirst, uid);
  form["occupation"] = "建筑师";
  EXPECT_TRUE(team.save(kFirst, form).is_null());
  EXPECT_TRUE(comes_to_read(team, kAdmin, uid, "occupation", "建筑师"));
  transfer(team, uid, kSecond);
  expect_held_by(team, uid, kSecond, "B→C→B→C");
  EXPECT_EQ(field_on(team, kSecond, uid, "occupation"), "建筑师");
  transfer(team, uid, kAdmin);
  ASSERT_TRUE(team.settle(kTeamCeiling)) << "to the administrator: the devices did not become quiet";
  EXPECT_EQ(team.member_id(kSecond, uid), 0);
  transfer(team, uid, kFirst);
  expect_held_by(team, uid, kFirst, "to the administrator and out again");
  EXPECT_TRUE(devices_agree(team));

  // 重新推送历史客户 sends each matchmaker's clients again; her device takes every one of them.
  auto pushed = team.device(kAdmin).ipc("backfill_client_downsync", {{"force", true}});
  EXPECT_EQ(pushed.value("published", -1), listed(team, kFirst) + listed(team, kSecond)) << pushed.dump();
  EXPECT_EQ(pushed.value("failed", -1), 0) << pushed.dump();
  ASSERT_TRUE(team.settle(kTeamCeiling));
  for (Who who : {kFirst, kSecond}) {
    EXPECT_EQ(team_page_count(team, who), listed(team, who)) << ServedTeam::label(who);
    EXPECT_EQ(team.status(who).value("refusedEventsCount", -1), 0) << ServedTeam::label(who);
  }
}

// The administrator's record of the client claimed for the second matchmaker, in the plain form,
// as she would have sent it before the client left that matchmaker (the custody generation then).
sync::SyncEvent earlier_record(ServedTeam& team, const std::string& uid, std::int64_t generation) {
  json data = {{"client_uid", uid},
               {"matchmaker_id", team.id(kSecond)},
               {"current_residence", "苏州"},
               {"backfill_version", generation}};
  sync::SyncEvent event = sync::new_sync_event("member_created", std::move(data), team.id(kAdmin));
  event.lamport_clock = 1'000'000;  // ordered after every edit of the test
  return event;
}

TEST(TransferChain, AnEarlierRecordOfTheSuperiorWaitsUntilTheClientIsBackAndIsNamedMeanwhile) {
  ServedTeam team;
  const std::string uid = shared_client(team, chain_client("顾岚", 3));
  transfer(team, uid, kSecond);  // generation 1
  ASSERT_TRUE(team.settle(kTeamCeiling));
  transfer(team, uid, kFirst);  // generation 2: the second matchmaker's row now names the first
  ASSERT_TRUE(team.settle(kTeamCeiling));

  team.send_as(kAdmin, kSecond, earlier_record(team, uid, 1));
  json status;
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kSecond);
    status = team.status(kSecond);
    return !status.value("refusedClients", json::array()).empty();
  }, kTeamCeiling)) << "the earlier record was not held: " << status.dump();
  const json refused = status["refusedClients"];
  ASSERT_EQ(refused.size(), 1u) << refused.dump();
  EXPECT_EQ(refused[0]["clientUid"], uid);
  EXPECT_EQ(refused[0]["clientName"], "顾岚");
  EXPECT_EQ(refused[0]["senderId"], team.id(kAdmin));
  EXPECT_EQ(status.value("refusedEventsCount", -1), 0) << "held, not refused for good";
  EXPECT_TRUE(ServedTeam::quiet(status)) << "nothing the device can clear waits: " << status.dump();
  // Rounds while the row names the first matchmaker leave it waiting.
  for (int i = 0; i < 2; ++i) team.sync_now(kSecond);
  EXPECT_EQ(team.status(kSecond)["refusedClients"].size(), 1u);
  EXPECT_EQ(team.member_id(kSecond, uid), 0);

  transfer(team, uid, kSecond);  // generation 3: hers again
  EXPECT_TRUE(comes_to_read(team, kSecond, uid, "currentResidence", "苏州"));
  EXPECT_TRUE(eventually([&] {
    team.sync_now(kSecond);
    return team.status(kSecond)["refusedClients"].empty();
  }, kTeamCeiling)) << team.status(kSecond).dump();
  EXPECT_EQ(field_on(team, kSecond, uid, "matchmakerId"), team.id(kSecond));
}

// A colleague without an edge cannot even send (the relay carries events only along the tree, and
// the receiving gate refuses them); a matchmaker claiming a client of her colleague's that she never
// held is refused by the administrator's device, which keeps its row.
TEST(TransferChain, AMatchmakersClaimOfAClientSheNeverHeldIsStillRefused) {
  ServedTeam team;
  const std::string hers = team.add_client(kSecond, kSecond, chain_client("蒋宁", 4));
  ASSERT_TRUE(team.settle(kTeamCeiling));
  const std::int64_t refused_before = team.status(kAdmin).value("refusedEventsCount", -1);

  json data = {{"client_uid", hers}, {"matchmaker_id", team.id(kFirst)}, {"current_residence", "南京"}};
  sync::SyncEvent claim = sync::new_sync_event("member_created", data, team.id(kFirst));
  claim.lamport_clock = 1'000'000;
  team.send_as(kFirst, kAdmin, claim);

  EXPECT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    return team.status(kAdmin).value("refusedEventsCount", -1) == refused_before + 1;
  }, kTeamCeiling)) << team.status(kAdmin).dump();
  EXPECT_EQ(field_on(team, kAdmin, hers, "matchmakerId"), team.id(kSecond));
  EXPECT_EQ(field_on(team, kAdmin, hers, "currentResidence"), "上海");
  EXPECT_TRUE(team.status(kAdmin)["refusedClients"].empty());
  EXPECT_TRUE(devices_agree(team));
}

}  // namespace
}  // namespace corvalen::test
