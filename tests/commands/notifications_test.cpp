/*
 * Checks reading unread notifications, marking them read, and the clean-up of old read rows that
 * the first successful read of a process triggers. A process-wide flag records that the clean-up
 * has run, so tests must reset it before relying on it. Rows are written and inspected over
 * separate connections, while the commands go through the test app. A clean-up that fails is
 * logged and does not stop the read.
 */
#include <gtest/gtest.h>

#include "commands/notifications.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag outlives a test, so one left true by an earlier test in the same process would
    // suppress the sweep here.
    notification_sweep_done() = false;
    auto c = account.connect();
    ASSERT_TRUE(c.exec("INSERT INTO matchmakers (id, name) VALUES (1, 'a'), (2, 'b')"));
  }
  // A notification created `days` days ago (by the database's local clock).
  std::int64_t add(std::int64_t matchmaker, bool read, int days, const std::string& content = "n") {
    auto c = account.connect();
    EXPECT_TRUE(c.execute("INSERT INTO notifications (matchmaker_id, content, is_read, created_at) "
                          "VALUES (?, ?, ?, datetime('now', 'localtime', ?))",
                          matchmaker, content, read ? 1 : 0, fmt::format("-{} days", days)));
    // SQLite keeps this id per connection, so it has to be read from the connection that did the
    // insert.
    return c.last_insert_rowid();
  }
  bool exists(std::int64_t id) {
    auto c = account.connect();
    return *c.query_int("SELECT count(*) FROM notifications WHERE id = ?", id) == 1;
  }

  test::TestApp app;
  test::AccountDb account{app};
};

TEST_F(NotificationsTest, FirstCallSweepsReadRowsPastThirtyDaysOnce) {
  // Ages 31 and 29 lie on either side of the thirty-day limit. The 400-day row shows that unread
  // rows stay whatever their age.
  auto old_read = add(1, true, 31);
  auto recent_read = add(1, true, 29);
  auto old_unread = add(2, false, 400);
  auto r = invoke(app, "get_unread_notifications", {{"matchmakerId", 1}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::array());
  EXPECT_FALSE(exists(old_read));
  EXPECT_TRUE(exists(recent_read));
  EXPECT_TRUE(exists(old_unread));
  EXPECT_TRUE(notification_sweep_done());

  // Later calls of the process never sweep again.
  auto second_old = add(2, true, 45);
  ASSERT_TRUE(invoke(app, "get_unread_notifications", {{"matchmakerId", 2}}).ok);
  EXPECT_TRUE(exists(second_old));
}

TEST_F(NotificationsTest, ReturnsTheTwoHundredNewestUnreadOfOneMatchmaker) {
  {
    auto c = account.connect();
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 250; ++i) {
      // Row i is stamped i minutes after midnight, which makes a higher number newer: n249 falls
      // at 04:09, and the newest 200 of 250 run from n249 down to n50.
      ASSERT_TRUE(c.execute("INSERT INTO notifications (matchmaker_id, content, created_at) "
                            "VALUES (1, ?, datetime('2026-01-01 00:00:00', ?))",
                            fmt::format("n{}", i), fmt::format("+{} minutes", i)));
    }
    ASSERT_TRUE(c.exec("INSERT INTO notifications (matchmaker_id, content) VALUES (2, 'other')"));
    ASSERT_TRUE(tx->commit());
  }
  auto r = invoke(app, "get_unread_notifications", {{"matchmakerId", 1}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 200u);
  EXPECT_EQ(r.value[0]["content"], "n249");
  EXPECT_EQ(r.value[199]["content"], "n50");
  // Parsed as ordered_json because plain json sorts its keys, which would hide a change in field
  // order.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.wire)[0].dump(),
            fmt::format(R"({{"id":{},"matchmakerId":1,"content":"n249","isRead":false,"createdAt":"2026-01-01 04:09:00"}})",
                        r.value[0]["id"].get<std::int64_t>()));

  // Marking the three newest leaves 247 unread, so the window of 200 moves down by three, to n246
  // through n47.
  for (int i = 0; i < 3; ++i) {
    auto m = invoke(app, "mark_notification_read", {{"notificationId", r.value[i]["id"]}});
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.value, nullptr);
  }
  auto after = invoke(app, "get_unread_notifications", {{"matchmakerId", 1}});
  ASSERT_EQ(after.value.size(), 200u);
  EXPECT_EQ(after.value[0]["content"], "n246");
  EXPECT_EQ(after.value[199]["content"], "n47");
  auto other = invoke(app, "get_unread_notifications", {{"matchmakerId", 2}});
  ASSERT_EQ(other.value.size(), 1u);
  EXPECT_EQ(other.value[0]["content"], "other");
}

TEST_F(NotificationsTest, MarkingAnUnknownIdChangesNothing) {
  auto id = add(1, false, 0);
  auto r = invoke(app, "mark_notification_read", {{"notificationId", id + 100}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  auto c = account.connect();
  EXPECT_EQ(*c.query_int("SELECT count(*) FROM notifications WHERE is_read = 1"), 0);
}

TEST_F(NotificationsTest, AFailingSweepIsLoggedAndTheListStillComes) {
  add(1, false, 0, "kept");
  // Gives the sweep a row to delete; SQLite triggers fire per row, so without it the refusal below
  // would not be raised.
  add(1, true, 60);
  {
    auto c = account.connect();
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON notifications BEGIN "
                       "SELECT RAISE(ABORT, 'deletes refused'); END"));
  }
  log::Capture capture;
  auto r = invoke(app, "get_unread_notifications", {{"matchmakerId", 1}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["content"], "kept");
  EXPECT_TRUE(capture.contains(
      "[WARN] [notifications] 已读行清扫失败（不影响本次读取）: 数据库错误: deletes refused"));
}

// Does without the fixture, whose setup needs an open account database. The flag must stay false
// after these failures so that the first read after login can still sweep.
TEST(NotificationCommands, FailBeforeLoginWithoutSpendingTheSweep) {
  notification_sweep_done() = false;
  test::TestApp app;
  const json no_db = {{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}};
  EXPECT_EQ(invoke(app, "get_unread_notifications", {{"matchmakerId", 1}}).value, no_db);
  EXPECT_EQ(invoke(app, "mark_notification_read", {{"notificationId", 1}}).value, no_db);
  EXPECT_FALSE(notification_sweep_done());
  // The id is text instead of a number. The answer is a plain string, not the error object above,
  // so arguments are checked before the missing database is noticed.
  auto bad = invoke(app, "get_unread_notifications", {{"matchmakerId", "1"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
}

}  // namespace
}  // namespace corvalen
