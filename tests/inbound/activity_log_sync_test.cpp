// The timeline drain of a subordinate account against the stand-in relay: which entries it sends,
// to whom, under which event id and payload, which it settles without sending, and that a failed
// publish is retried under the same id; then the entry arriving on the superior's account.
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/sync_device.hpp"
#include "sync/activity_log_sync.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class ActivityLogSyncTest : public ::testing::Test {
 protected:
  ActivityLogSyncTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        staff_db(staff_app, tenant.staff.at(0).matcher_db_id),
        admin_db(admin_app, tenant.admin.matcher_db_id),
        admin(tenant.admin),
        staff(tenant.staff.at(0)),
        conn(staff_db.connect()) {
    admin.make_keys();
    staff.make_keys();
    EXPECT_TRUE(conn.execute("INSERT INTO matchmakers (id, name, role, status) VALUES (?, '王老板', '管理员', '在职') "
                             "ON CONFLICT(id) DO NOTHING",
                             admin.id()));
    EXPECT_TRUE(conn.execute("INSERT INTO matchmakers (id, name, role, status) VALUES (?, '李红娘', '红娘', '在职') "
                             "ON CONFLICT(id) DO NOTHING",
                             staff.id()));
    EXPECT_TRUE(conn.execute("INSERT INTO members (id, name, client_uid, matchmaker_id) VALUES (5, '甲', 'c-1', ?)",
                             staff.id()));
  }

  void link_parent() {
    ASSERT_TRUE(conn.execute("UPDATE matchmakers SET parent_matchmaker_id = ? WHERE id = ?", admin.id(), staff.id()));
  }
  std::int64_t entry(std::int64_t member_id, std::optional<std::string> metadata, std::string type = "member") {
    EXPECT_TRUE(conn.execute(
        "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata) "
        "VALUES (?, ?, '添加记录', '见面聊得不错', ?, ?)",
        type, member_id, staff.id(), metadata));
    return conn.last_insert_rowid();
  }
  std::expected<std::uint64_t, std::string> drain() {
    auto on = staff.use();
    return sync::drain_activity_log_sync(staff_db.pool(), staff.id());
  }
  std::optional<std::string> column(const std::string& name, std::int64_t row) {
    return *conn.query_text("SELECT " + name + " FROM activity_logs WHERE id = ?", row);
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  TestApp staff_app;
  AccountDb staff_db;
  TestApp admin_app;
  AccountDb admin_db;
  SyncDevice admin;
  SyncDevice staff;
  db::Connection conn;
};

TEST_F(ActivityLogSyncTest, EntriesGoToTheParentOnceEachUnderTheirAnchor) {
  auto plain = entry(5, std::nullopt);
  // Without a parent or subordinates nothing is anchored, sent or settled.
  auto idle = drain();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, 0u);
  EXPECT_FALSE(column("sync_event_uid", plain));

  link_parent();
  auto with_meta = entry(5, R"({"fileCount":2})");
  auto orphan = entry(99, "{}");
  auto work_order = entry(5, "{}", "work_order");
  log::Capture lines;
  auto sent = drain();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 2u);
  EXPECT_TRUE(lines.contains("[Sync] 活动记录 " + std::to_string(orphan) + " 找不到对应客户（entity_id=99），不再重试"));
  EXPECT_TRUE(column("sync_published_at", orphan));
  EXPECT_TRUE(column("sync_published_at", with_meta));
  EXPECT_FALSE(column("sync_published_at", work_order));
  EXPECT_FALSE(column("sync_event_uid", work_order));

  auto pending = admin.pull();
  ASSERT_EQ(pending.size(), 2u);
  auto anchor = column("sync_event_uid", plain);
  ASSERT_TRUE(anchor && anchor->size() == 32) << anchor.value_or("none");
  EXPECT_EQ(pending[0].event_id, "actlog-v1-" + *anchor);
  auto first = admin.open(pending[0]);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->event_type, "activity_log_created");
  EXPECT_EQ(first->sender_id, staff.id());
  auto second = admin.open(pending[1]);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->data["metadata"], R"({"fileCount":2})");
  EXPECT_EQ(first->data, (nlohmann::json{{"action_type", "添加记录"},
                                         {"actor_id", staff.id()},
                                         {"attachments", nlohmann::json::array()},
                                         {"client_uid", "c-1"},
                                         {"content", "见面聊得不错"},
                                         {"created_at", *column("created_at", plain)},
                                         {"matchmaker_id", staff.id()},
                                         {"metadata", "{}"}}));
  EXPECT_TRUE(column("sync_published_at", plain));
  EXPECT_EQ(*drain(), 0u);
  EXPECT_EQ(admin.pull().size(), 2u);
}

TEST_F(ActivityLogSyncTest, AFailedPublishStaysUnsettledAndGoesOutLaterUnderTheSameId) {
  link_parent();
  auto row = entry(5, "{}");
  auto next = entry(5, "{}");
  cloud.stop();
  std::expected<std::uint64_t, std::string> failed;
  std::size_t attempts = 0;
  {
    log::Capture lines;
    failed = drain();
    for (const auto& line : lines.lines()) attempts += line.find("发布失败，下一轮重试") != std::string::npos;
  }
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, 0u);
  // The receiver's first failure leaves its other entry for the next pass untried.
  EXPECT_EQ(attempts, 1u);
  EXPECT_FALSE(column("sync_published_at", row));
  EXPECT_FALSE(column("sync_published_at", next));
  auto anchor = column("sync_event_uid", row);
  ASSERT_TRUE(anchor);

  cloud.start();
  auto later = drain();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, 2u);
  auto pending = admin.pull();
  // The first attempt may have been queued for a later delivery; either way one envelope per id.
  ASSERT_GE(pending.size(), 2u);
  EXPECT_EQ(pending[0].event_id, "actlog-v1-" + *anchor);
  EXPECT_EQ(column("sync_event_uid", row), anchor);
}

TEST_F(ActivityLogSyncTest, AnEntryMadeOnTheSubordinateLandsOnTheSuperiorAsASyncedRow) {
  link_parent();
  {
    auto admin_conn = admin_db.connect();
    ASSERT_TRUE(admin_conn.execute(
        "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, '李红娘', '红娘', '在职', ?) "
        "ON CONFLICT(id) DO UPDATE SET parent_matchmaker_id = excluded.parent_matchmaker_id",
        staff.id(), admin.id()));
    ASSERT_TRUE(admin_conn.execute("INSERT INTO members (id, name, client_uid, matchmaker_id) VALUES (41, '甲', 'c-1', ?)",
                                   staff.id()));
  }
  entry(5, R"({"fileCount":1,"secret":"x"})");
  ASSERT_EQ(*drain(), 1u);

  auto on = admin.use();
  auto round = sync::poll_and_apply_events(admin_db.pool(), admin.id());
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(round->applied, 1u);
  auto landed = admin_db.connect().prepare(
      "SELECT entity_id, origin, sync_published_at IS NOT NULL, metadata FROM activity_logs WHERE entity_type = 'member'");
  ASSERT_TRUE(landed && *landed->step());
  EXPECT_EQ(landed->get_int(0), 41);
  EXPECT_EQ(landed->get_text(1), "synced");
  EXPECT_EQ(landed->get_int(2), 1);
  EXPECT_EQ(landed->get_text(3), R"({"fileCount":1})");
}

}  // namespace
}  // namespace corvalen::test
