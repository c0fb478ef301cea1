// What the receiving side makes of edits that meet a transfer, and of peers that send member
// records without field versions. Three `corvalen --serve` devices (the administrator and two
// matchmakers, see ServedTeam): the first matchmaker's edit held in the proxy while the
// administrator hands her client to the second matchmaker ends on every device that holds the
// client; an edit she makes after the transfer (by the order of versions) is not taken, and her
// own device tells her so. A peer's record in the plain form (no "edit_versions", sealed with the
// first matchmaker's keys and sent straight to the stand-in) changes only what it changed since
// its last record: a key it leaves out keeps the field, a value it carries unchanged does not undo
// the administrator's newer one, and its delete stands beside a concurrent edit of another field;
// a status it changes gets its row of the status history on the receiving device.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Who = ServedTeam::Who;
using enum ServedTeam::Who;

// Long enough for a slow, loaded machine; a healthy run takes a few seconds per wait.
constexpr std::chrono::seconds kCeiling{60};

// Women of a height of their own.
// A client of the add form, a woman with a height (a field the plain records leave out).
json tall_client(const std::string& name, int n) {
  return client_form(name, n, {{"gender", "female"}, {"height", 160 + n}});
}

void edit(ServedTeam& team, Who on, const std::string& client_uid, const json& changes) {
  json form = team.edit_form(on, client_uid);
  ASSERT_TRUE(form.is_object()) << ServedTeam::label(on) << " does not hold " << client_uid;
  form.update(changes);
  auto saved = team.save(on, form);
  EXPECT_TRUE(saved.is_null()) << ServedTeam::label(on) << " could not save: " << saved.dump();
}

json field_on(ServedTeam& team, Who on, const std::string& client_uid, const std::string& field) {
  auto form = team.edit_form(on, client_uid);
  return form.is_object() ? form.value(field, json()) : json("<none>");
}

void transfer(ServedTeam& team, const std::string& client_uid, Who to) {
  auto moved = team.device(kAdmin).ipc("batch_transfer_clients", {{"clientIds", json::array({team.member_id(kAdmin, client_uid)})},
                                                                  {"targetMatchmakerId", team.id(to)},
                                                                  {"operatorName", "王主管"}});
  ASSERT_TRUE(moved.is_array() && moved.size() == 1) << moved.dump();
  EXPECT_EQ(moved[0]["state"], "delivered") << moved.dump();
}

// The notifications of the device whose text holds `needle`.
std::vector<std::string> notices_with(ServedTeam& team, Who on, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& n : team.notifications(on)) {
    const std::string content = n.value("content", "");
    if (content.find(needle) != std::string::npos) out.push_back(content);
  }
  return out;
}

TEST(CustodyAndPlainPeers, AnEditThePreviousOwnerMadeBeforeATransferEndsWithTheNewOwnerOnEveryDevice) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, tall_client("林晓雨", 1));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new client did not reach the administrator";

  // Her save is held on its way to the relay (her polling stopped, so nothing else sends it or
  // brings her the transfer) while the administrator hands the client to the second matchmaker
  // in the same second; the edit reaches the administrator after the transfer.
  team.stop_polling(kFirst);
  team.proxy().hold("POST", "/api/sync/events");
  const std::size_t uploads = team.proxy().forwarded("POST", "/api/sync/events");
  edit(team, kFirst, uid, {{"occupation", "律师"}, {"currentResidence", "杭州"}});
  ASSERT_TRUE(eventually([&] { return team.proxy().held() == 1; }, kCeiling)) << "the save was never sent";
  transfer(team, uid, kSecond);
  team.proxy().release_held();
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") > uploads; }, kCeiling))
      << "the held save never reached the relay";
  team.start_polling(kFirst);
  ASSERT_TRUE(team.settle(kCeiling)) << "the devices did not become quiet";

  for (Who who : {kAdmin, kSecond}) {
    const json form = team.edit_form(who, uid);
    ASSERT_TRUE(form.is_object()) << ServedTeam::label(who) << " does not hold the client";
    EXPECT_EQ(form.value("occupation", json()), "律师") << ServedTeam::label(who);
    EXPECT_EQ(form.value("currentResidence", json()), "杭州") << ServedTeam::label(who);
    EXPECT_EQ(form.value("matchmakerId", json()), team.id(kSecond)) << ServedTeam::label(who);
  }
  EXPECT_TRUE(notices_with(team, kFirst, "【修改未生效】").empty()) << team.notifications(kFirst).dump();
}

TEST(CustodyAndPlainPeers, AnEditOrderedAfterTheTransferIsNotTakenAndItsAuthorIsTold) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, tall_client("陈静", 2));
  const std::string other = team.add_client(kFirst, kFirst, tall_client("周敏", 3));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new clients did not reach the administrator";

  // Neither the administrator nor the first matchmaker pulls: her edits of another client carry
  // her clock past the administrator's, who has not seen them when she transfers the client; the
  // first matchmaker, who has not been told, then edits it.
  team.stop_polling(kAdmin);
  team.stop_polling(kFirst);
  const std::size_t uploads = team.proxy().forwarded("POST", "/api/sync/events");
  for (int i = 0; i < 4; ++i) edit(team, kFirst, other, {{"hobbies", fmt::format("爱好{}", i)}});
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") >= uploads + 4; }, kCeiling))
      << "her edits of the other client did not reach the relay";
  transfer(team, uid, kSecond);
  edit(team, kFirst, uid, {{"occupation", "教师"}});
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") >= uploads + 5; }, kCeiling))
      << "her edit after the transfer did not reach the relay";
  team.start_polling(kAdmin);
  team.start_polling(kFirst);
  ASSERT_TRUE(team.settle(kCeiling)) << "the devices did not become quiet";

  for (Who who : {kAdmin, kSecond}) {
    EXPECT_EQ(field_on(team, who, uid, "occupation"), "会计") << ServedTeam::label(who);
    EXPECT_EQ(field_on(team, who, uid, "matchmakerId"), team.id(kSecond)) << ServedTeam::label(who);
  }
  EXPECT_EQ(field_on(team, kAdmin, other, "hobbies"), "爱好3");
  const auto told = notices_with(team, kFirst, "【修改未生效】");
  ASSERT_EQ(told.size(), 1u) << team.notifications(kFirst).dump();
  EXPECT_NE(told[0].find("陈静"), std::string::npos) << told[0];
}

// A record of the first matchmaker's client as a peer without field versions words it.
sync::SyncEvent plain_record(ServedTeam& team, const std::string& uid, json fields, std::int64_t clock) {
  fields["client_uid"] = uid;
  fields["matchmaker_id"] = team.id(kFirst);
  sync::SyncEvent event = sync::new_sync_event("member_created", std::move(fields), team.id(kFirst));
  event.lamport_clock = clock;
  return event;
}

// Pulls on the administrator's device until `done` holds.
::testing::AssertionResult on_admin(ServedTeam& team, const std::function<bool()>& done, std::string_view what) {
  if (eventually([&] {
        team.sync_now(kAdmin);
        return done();
      }, kCeiling))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " never showed on the administrator's device";
}

TEST(CustodyAndPlainPeers, APeerRecordWithoutVersionsChangesOnlyWhatItsSenderChanged) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, tall_client("吴倩", 4));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new client did not reach the administrator";
  team.stop_polling(kAdmin);  // the administrator pulls when the test says so
  const json before = team.edit_form(kAdmin, uid);
  ASSERT_TRUE(before.is_object());
  const std::int64_t local = before.at("id").get<std::int64_t>();
  auto read = [&] { return team.device(kAdmin).ipc("get_member_by_id", {{"id", local}, {"matchmakerId", team.id(kAdmin)}}); };

  // A whole record from the peer: a new note and the profile as she holds it.
  const json profile = {{"occupation", "会计"}, {"hobbies", "读书"}, {"selfIntro", "你好"}, {"matchmakerNote", "旧备注"}};
  const json whole = {{"name", "吴倩"},
                      {"gender", "female"},
                      {"birth_date", before.at("birthDate")},
                      {"height", before.at("height")},
                      {"status", before.at("status")},
                      {"extra_profile", profile.dump()}};
  team.send_as(kFirst, kAdmin, plain_record(team, uid, whole, 1000));
  ASSERT_TRUE(on_admin(team, [&] { return read().value("matchmakerNote", json()) == "旧备注"; }, "the peer's note"));

  // The administrator writes a newer note; the peer, which has not seen it, sends its whole record
  // again with a changed hobby and the note as it was, under a clock above the administrator's.
  edit(team, kAdmin, uid, {{"matchmakerNote", "管理员新备注"}});
  json again = whole;
  json changed = profile;
  changed["hobbies"] = "游泳";
  again["extra_profile"] = changed.dump();
  team.send_as(kFirst, kAdmin, plain_record(team, uid, again, 2000));
  ASSERT_TRUE(on_admin(team, [&] { return read().value("hobbies", json()) == "游泳"; }, "the peer's new hobby"));
  EXPECT_EQ(read().value("matchmakerNote", json()), "管理员新备注") << "a note carried unchanged undid the newer one";

  // A record that leaves keys out (no height, birth date or profile) changes what it carries.
  team.send_as(kFirst, kAdmin, plain_record(team, uid, {{"name", "吴倩"}, {"current_residence", "杭州"}}, 3000));
  ASSERT_TRUE(on_admin(team, [&] { return read().value("currentResidence", json()) == "杭州"; }, "the residence"));
  const json after = read();
  for (const char* kept : {"height", "birthDate", "gender", "status", "occupation", "selfIntro", "phone", "wechat"})
    EXPECT_EQ(after.value(kept, json()), before.value(kept, json())) << kept << " was not carried and changed";
  EXPECT_EQ(after.value("hobbies", json()), "游泳");
  EXPECT_EQ(after.value("matchmakerNote", json()), "管理员新备注");

  // The administrator edits the note in the second the peer deletes the client; the delete,
  // ordered before that edit, still stands beside it.
  edit(team, kAdmin, uid, {{"matchmakerNote", "删除前的备注"}});
  sync::SyncEvent deleted = sync::new_sync_event(
      "member_deleted", {{"client_uid", uid}, {"matchmaker_id", team.id(kFirst)}}, team.id(kFirst));
  deleted.lamport_clock = 2500;
  team.send_as(kFirst, kAdmin, deleted);
  ASSERT_TRUE(on_admin(team, [&] { return read().value("status", json()) == "已删除"; }, "the peer's delete"))
      << "status " << read().value("status", json()).dump();
  EXPECT_EQ(read().value("matchmakerNote", json()), "删除前的备注");
}

// A peer without field versions sends no row of the status history with its records: a record
// whose status differs from the one held here writes that change's row, once, named after the
// sender.
TEST(CustodyAndPlainPeers, APeerRecordWithoutVersionsThatChangesTheStatusWritesItsRowOfTheHistory) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, tall_client("郑敏", 5));
  ASSERT_TRUE(team.settle(kCeiling)) << "the new client did not reach the administrator";
  team.stop_polling(kAdmin);
  const json before = team.edit_form(kAdmin, uid);
  ASSERT_TRUE(before.is_object());
  auto history = [&] {
    std::vector<std::string> out;
    auto logs = team.device(kAdmin).ipc("get_client_status_logs", {{"clientId", before.at("id")}});
    for (const auto& l : logs.is_array() ? logs : json::array())
      out.push_back(fmt::format("{}→{} | {}", l.value("fromStatus", ""), l.value("toStatus", ""), l.value("changedBy", "")));
    return out;
  };
  const std::size_t rows_before = history().size();
  auto status = [&] { return team.edit_form(kAdmin, uid).value("status", json()); };

  const json whole = {{"name", "郑敏"}, {"gender", "female"}, {"status", "暂停"}, {"updated_at", "2099-01-01 00:00:00"}};
  sync::SyncEvent paused = plain_record(team, uid, whole, 1000);
  team.send_as(kFirst, kAdmin, paused);
  ASSERT_TRUE(on_admin(team, [&] { return status() == "暂停"; }, "the peer's status"));
  const auto rows = history();
  ASSERT_EQ(rows.size(), rows_before + 1) << fmt::format("{}", fmt::join(rows, "\n"));
  EXPECT_EQ(rows.front(), fmt::format("{}→暂停 | 李红娘", before.value("status", ""))) << fmt::format("{}", fmt::join(rows, "\n"));

  // The same record again, and a record that leaves the status as it is, write no row.
  team.send_as(kFirst, kAdmin, paused);
  json renamed = whole;
  renamed["name"] = "郑敏敏";
  renamed["updated_at"] = "2099-01-02 00:00:00";
  team.send_as(kFirst, kAdmin, plain_record(team, uid, renamed, 1100));
  ASSERT_TRUE(on_admin(team, [&] { return team.edit_form(kAdmin, uid).value("name", json()) == "郑敏敏"; }, "the new name"));
  EXPECT_EQ(history().size(), rows_before + 1) << fmt::format("{}", fmt::join(history(), "\n"));
}

}  // namespace
}  // namespace corvalen::test
