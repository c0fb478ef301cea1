// A busy matchmaker's device: many writes at once, more than the account database has
// connections, each answered and each change reaching the administrator; and a write whose route
// along the team could not be read, sent later instead of dropped. Three `corvalen --serve`
// devices (see ServedTeam). Every such process is built with the pool's check that stops it at a
// second acquire by a thread that already holds a connection.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "domain/pool.hpp"
#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// Twelve writers at once take longer to settle than one save on a loaded machine.
constexpr std::chrono::seconds kBusyCeiling{90};


// Whether the administrator comes to hold what `holds` asks of the client, pulling as 立即同步 does.
bool admin_comes_to(ServedTeam& team, const std::string& uid, const std::function<bool(std::int64_t)>& holds) {
  return eventually([&] {
    team.sync_now(kAdmin);
    const std::int64_t id = team.member_id(kAdmin, uid);
    return id != 0 && holds(id);
  }, kBusyCeiling);
}

TEST(WritesSideBySide, TwiceThePoolsWritersAtOnceAllAnswerAndEveryChangeReachesTheAdministrator) {
  ServedTeam team;
  // Twelve writers against the pool's five connections: each holds one while it writes.
  constexpr int kWriters = 12;
  std::vector<std::string> uids;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kWriters; ++i) {
    uids.push_back(team.add_client(kFirst, kFirst, client_form(fmt::format("并发{}", i), 100 + i)));
    ASSERT_FALSE(uids.back().empty());
    ids.push_back(team.member_id(kFirst, uids.back()));
  }
  auto order = team.device(kFirst).ipc("create_work_order", {{"initiatorId", ids[0]}, {"targetId", ids[1]}, {"score", 75}});
  ASSERT_TRUE(order.is_number_integer()) << order.dump();
  ASSERT_TRUE(team.settle(kBusyCeiling)) << "the clients did not reach the administrator";

  ServedDevice& device = team.device(kFirst);
  std::latch start(kWriters + 1);
  std::vector<std::string> failures(kWriters);
  std::vector<std::string> new_uids(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto failed = [&](const std::string& what, const json& reply) { failures[i] += what + ": " + reply.dump() + "; "; };
      auto changed = device.try_ipc("update_member_status", {{"id", ids[i]}, {"status", "暂停"}});
      if (!changed || !changed->is_null()) failed("status", changed.value_or("no reply"));
      auto record = device.try_ipc("add_service_record", {{"clientId", ids[i]},
                                                          {"recordType", "赠送"},
                                                          {"packageName", "体验套餐"},
                                                          {"amount", nullptr},
                                                          {"recordDate", "2026-12-01"},
                                                          {"expiryDate", nullptr},
                                                          {"notes", fmt::format("并发记录 {}", i)}});
      if (!record || !record->is_number_integer()) failed("service record", record.value_or("no reply"));
      auto note = device.try_ipc("add_activity_log", {{"entityType", "member"},
                                                      {"entityId", ids[i]},
                                                      {"actionType", "添加记录"},
                                                      {"content", fmt::format("并发备注 {}", i)}});
      if (!note || !note->is_number_integer()) failed("timeline", note.value_or("no reply"));
      json data = client_form(fmt::format("新客{}", i), 200 + i);
      data["matchmakerId"] = team.id(kFirst);
      auto added = device.try_ipc("add_member", {{"data", data}});
      if (!added || !added->is_number_integer()) failed("add_member", added.value_or("no reply"));
      auto follow = device.try_ipc("add_work_order_followup",
                                   {{"orderId", order}, {"content", fmt::format("跟进 {}", i)}, {"imagePaths", json::array()}});
      if (!follow || !follow->is_object()) failed("follow-up", follow.value_or("no reply"));
    });
  }
  // A reader beside them: the page's settings load answers meanwhile.
  json settings;
  std::thread reader([&] {
    start.arrive_and_wait();
    settings = device.try_ipc("get_settings", json::object()).value_or("no reply");
  });
  for (auto& w : writers) w.join();
  reader.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[i], "") << "writer " << i;
  EXPECT_TRUE(settings.is_object()) << settings.dump();

  // Every change travelled: statuses, records and timeline notes of the twelve, the twelve new
  // clients and the follow-ups, on the administrator's device.
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(admin_comes_to(team, uids[i], [&](std::int64_t on_admin) {
      auto detail = team.device(kAdmin).ipc("get_member_by_id", {{"id", on_admin}, {"matchmakerId", team.id(kAdmin)}});
      auto records = team.device(kAdmin).ipc("get_client_service_records", {{"clientId", on_admin}});
      auto timeline = team.device(kAdmin).ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", on_admin}});
      const std::string note = fmt::format("并发备注 {}", i);
      bool noted = false;
      for (const auto& e : timeline.is_array() ? timeline : json::array()) noted = noted || e.value("content", "") == note;
      return detail.is_object() && detail.value("status", "") == "暂停" && records.is_array() && records.size() == 1 &&
             noted;
    })) << "client " << i << " did not reach the administrator with its status, record and note";
  }
  EXPECT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    return team.device(kAdmin).ipc("get_member_count") == 2 * kWriters;
  }, kBusyCeiling)) << "the administrator counts " << team.device(kAdmin).ipc("get_member_count").dump();
  EXPECT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    auto orders = team.work_orders(kAdmin);
    auto it = orders.find("并发0|并发1");
    return it != orders.end() && it->second["progressRecords"].size() == static_cast<std::size_t>(kWriters);
  }, kBusyCeiling)) << "the follow-ups did not all reach the administrator";
}

TEST(WritesSideBySide, AWriteWhoseRouteCannotBeReadKeepsItsMarkAndReachesTheAdministratorLater) {
  ServedTeam team;
  const std::string uid = team.add_client(kFirst, kFirst, client_form("路由", 7));
  ASSERT_TRUE(admin_comes_to(team, uid, [](std::int64_t) { return true; }));
  team.stop_polling(kFirst);

  // The team table cannot be read for a moment: the device's own database, changed beside it.
  auto file = team.device(kFirst).data_dir() / "pb_data" / fmt::format("matchmaker_{}.db", team.id(kFirst));
  auto side = db::Connection::open(file);
  ASSERT_TRUE(side) << side.error();
  side->set_busy_timeout_ms(10000);
  ASSERT_TRUE(side->exec("ALTER TABLE matchmakers RENAME TO matchmakers_away"));
  const std::int64_t here = team.member_id(kFirst, uid);
  auto changed = team.device(kFirst).ipc("update_member_status", {{"id", here}, {"status", "暂停"}});
  EXPECT_TRUE(changed.is_null()) << changed.dump();
  EXPECT_EQ(side->query_text("SELECT sensitive_sync_pending FROM members WHERE id = ?", here).value_or(std::nullopt),
            std::optional<std::string>("local_storage"));
  ASSERT_TRUE(side->exec("ALTER TABLE matchmakers_away RENAME TO matchmakers"));

  // The next sync of the device sends it.
  EXPECT_TRUE(eventually([&] {
    team.sync_now(kFirst);
    team.sync_now(kAdmin);
    auto id = team.member_id(kAdmin, uid);
    auto detail = team.device(kAdmin).ipc("get_member_by_id", {{"id", id}, {"matchmakerId", team.id(kAdmin)}});
    return detail.is_object() && detail.value("status", "") == "暂停";
  }, kBusyCeiling)) << "the status change never reached the administrator";
  EXPECT_EQ(side->query_text("SELECT sensitive_sync_pending FROM members WHERE id = ?", here).value_or(std::nullopt),
            std::nullopt);
}

}  // namespace
}  // namespace corvalen::test
