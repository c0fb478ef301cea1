// The administrator's device of a three-account agency (the administrator and two staff, each
// with its own folders, credential store and published keys) against the stand-in relay: the
// real account database with the team rows, and the round that pulls and applies what the others
// sent. Shared by the inbound tests.
#pragma once

#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/sync_device.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/event_subscriber/relay_client.hpp"

namespace corvalen::sync {
inline void PrintTo(const PulledEventsSummary& s, std::ostream* os) {
  *os << "{applied " << s.applied << ", skipped " << s.skipped << ", failed " << s.failed << ", awaiting_key "
      << s.awaiting_key << ", rejected " << s.rejected << ", member_settled " << s.member_settled
      << ", member_unsettled " << s.member_unsettled << ", held " << s.held << "}";
}
}  // namespace corvalen::sync

namespace corvalen::test {

inline nlohmann::json member(const std::string& uid, std::int64_t owner, const std::string& name) {
  return {{"client_uid", uid}, {"name", name}, {"gender", "female"}, {"matchmaker_id", owner}, {"id", 5}};
}

class InboundRoundTest : public ::testing::Test {
 protected:
  InboundRoundTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘", "周红娘", "吴红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        db(app, tenant.admin.matcher_db_id),
        admin(tenant.admin),
        staff(tenant.staff.at(0)),
        other_staff(tenant.staff.at(1)),
        third_staff(tenant.staff.at(2)) {
    admin.make_keys();
    staff.make_keys();
    other_staff.make_keys();
    third_staff.make_keys();
    // From here on this process is the administrator's device.
    as_admin = admin.use();
    auto conn = db.connect();
    for (auto [id, parent] : std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>{
             {admin.id(), std::nullopt},
             {staff.id(), admin.id()},
             {other_staff.id(), admin.id()},
             {third_staff.id(), admin.id()}}) {
      EXPECT_TRUE(conn.execute(
          "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, ?, '红娘', '在职', ?) "
          "ON CONFLICT(id) DO UPDATE SET parent_matchmaker_id = excluded.parent_matchmaker_id",
          id, "m" + std::to_string(id), parent));
    }
  }

  std::expected<sync::PulledEventsSummary, std::string> round() {
    return sync::poll_and_apply_events(db.pool(), admin.id());
  }
  std::size_t pending_on_relay() { return sync::fetch_pending_events(admin.id())->events.size(); }
  std::int64_t count(const std::string& sql) { return **db.connect().query_int(sql); }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  TestApp app;
  AccountDb db;
  SyncDevice admin;
  SyncDevice staff;
  SyncDevice other_staff;
  SyncDevice third_staff;
  std::unique_ptr<SyncDevice::InUse> as_admin;
};

}  // namespace corvalen::test
