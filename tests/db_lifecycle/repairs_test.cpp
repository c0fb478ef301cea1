/*
 * Runs the repairs made to an account's database on a real one: creating or promoting matchmaker
 * rows, mending damaged ones, attaching staff to the main account and expiring memberships. Each
 * test writes its rows through the fixture's connection, hands the pool to the repair, and reads
 * the outcome back through the first connection. The setup statements must therefore be committed
 * before the repair runs, which they are because no test opens a transaction. Some tests run a
 * repair twice, since a second run on mended data has to change nothing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/db_lifecycle/repairs.hpp"
#include "support/account_db.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

// The members depend on each other in this order: the database is made for account 12 of the app,
// and the connection is opened from that database.
class RepairsTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb db{app, 12};
  db::Connection conn = db.connect();

  // Columns are joined with || in the queries, and in SQL one NULL makes the whole result NULL. A
  // "<null>" therefore means that no row matched or that at least one joined column was NULL.
  std::string text(const std::string& sql) { return conn.query_text(sql)->value_or("<null>"); }
  std::int64_t count(const std::string& sql) { return conn.query_int(sql)->value_or(-1); }
};

TEST_F(RepairsTest, StaffFirstLoginCreatesItsRowAndTheParentPlaceholder) {
  // The arguments say that account 12 is not an administrator and has parent 7. Neither row exists
  // yet, so both are created: 12 as active staff, and 7 as a placeholder marked as departed.
  ensure_matchmaker(db.pool(), 12, false, 7);
  EXPECT_EQ(text("SELECT role || '|' || name || '|' || status || '|' || allocated_energy || '|' || "
                 "parent_matchmaker_id FROM matchmakers WHERE id = 12"),
            "红娘|红娘_12|在职|-1|7");
  EXPECT_EQ(text("SELECT role || '|' || name || '|' || status || '|' || allocated_energy FROM matchmakers WHERE id = 7"),
            "管理员|管理员_7|已离职|-1");
  // The explicit offset shows that the time was written as UTC; SQLite's own datetime() text
  // carries no offset.
  EXPECT_NE(text("SELECT created_at FROM matchmakers WHERE id = 12").find("+00:00"), std::string::npos);

  // A second login changes nothing and logs neither creation nor an edge.
  auto before = text("SELECT group_concat(updated_at) FROM matchmakers");
  // The capture starts after the first call, so its creation lines cannot be mistaken for output
  // of the second.
  log::Capture cap;
  ensure_matchmaker(db.pool(), 12, false, 7);
  EXPECT_EQ(text("SELECT group_concat(updated_at) FROM matchmakers"), before);
  EXPECT_FALSE(cap.contains("已创建 matchmaker 记录"));
  EXPECT_FALSE(cap.contains("[归属边]"));
}

TEST_F(RepairsTest, AdministratorRowIsPromotedAndUnconfiguredQuotaOpened) {
  // Both rows have a quota of 0, but only row 13 is marked as configured. So 12 goes from 0 to -1,
  // while the 0 on 13 counts as a deliberate choice and stays.
  ASSERT_TRUE(conn.exec("INSERT INTO matchmakers (id, name, role, allocated_energy, allocated_energy_configured, "
                        "status) VALUES (12, '张三', '红娘', 0, 0, '在职'), (13, '李四', '管理员', 0, 1, '在职')"));
  ensure_matchmaker(db.pool(), 12, true, std::nullopt);
  ensure_matchmaker(db.pool(), 13, true, 13);  // own id as parent: no edge
  EXPECT_EQ(text("SELECT role || '|' || name || '|' || allocated_energy FROM matchmakers WHERE id = 12"),
            "管理员|管理员_12|-1");
  // Row 13 already had the administrator role, so its real name is kept, whereas 12 was renamed
  // when its role changed.
  EXPECT_EQ(text("SELECT name || '|' || allocated_energy || '|' || coalesce(parent_matchmaker_id, 'none') "
                 "FROM matchmakers WHERE id = 13"),
            "李四|0|none");
}

TEST_F(RepairsTest, DamagedMatchmakerRowsAreRepaired) {
  // Each row has its own damage: a file path in the status column, an unknown status with the text
  // 'None' as avatar, and a quota that is not a number with the text 'NULL' as creation time.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO matchmakers (id, name, role, status, allocated_energy, avatar_url, created_at, updated_at) VALUES "
      "(1, 'a', '红娘', 'C:\\avatars\\a.png', -1, NULL, '2026-01-01 00:00:00', '2026-01-01 00:00:00'),"
      "(2, 'b', '红娘', '在岗', -1, 'None', '2026-01-01 00:00:00', '2026-01-01 00:00:00'),"
      "(3, 'c', '红娘', '在职', 'abc', NULL, 'NULL', '2026-01-01 00:00:00')"));
  repair_matchmakers(db.pool());
  // The path found in the status column is moved to the empty avatar column rather than dropped,
  // and the status returns to the active value.
  EXPECT_EQ(text("SELECT status || '|' || avatar_url FROM matchmakers WHERE id = 1"), "在职|C:\\avatars\\a.png");
  EXPECT_EQ(text("SELECT status || '|' || coalesce(avatar_url, 'null') FROM matchmakers WHERE id = 2"), "在职|null");
  // The type is checked as well because SQLite can keep text such as 'abc' in an integer column,
  // and a repaired "-1" stored as text would look the same once joined.
  EXPECT_EQ(text("SELECT allocated_energy || '|' || allocated_energy_configured || '|' || typeof(allocated_energy) "
                 "FROM matchmakers WHERE id = 3"),
            "-1|0|integer");
  EXPECT_NE(text("SELECT created_at FROM matchmakers WHERE id = 3"), "NULL");

  // Nothing damaged: only the scan runs, nothing is logged or changed.
  auto before = text("SELECT group_concat(updated_at) FROM matchmakers");
  log::Capture cap;
  repair_matchmakers(db.pool());
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(text("SELECT group_concat(updated_at) FROM matchmakers"), before);
}

TEST_F(RepairsTest, BackfillAttachesStaffWithoutParent) {
  // Four rows have no parent, but 12 is the main account itself and must not become its own
  // parent, so three are attached.
  ASSERT_TRUE(conn.exec("INSERT INTO matchmakers (id, name, role, status) VALUES (12, '管理员_12', '管理员', '在职'),"
                        "(20, 'x', '红娘', '在职'), (21, 'y', '红娘', '在职'), (22, 'z', '红娘', '在职')"));
  log::Capture cap;
  backfill_parent_edges(db.pool(), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM matchmakers WHERE parent_matchmaker_id = 12"), 3);
  EXPECT_TRUE(cap.contains("[DB 生命周期] 归属边回填: 3 位红娘已挂到主账号 12"));
}

TEST_F(RepairsTest, ExpiredMembershipsMoveToExpiredWithLogAndActivity) {
  // Only the first row qualifies: the second expires today and is still valid, and the third is
  // past its date but paused.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO members (id, name, gender, status, membership_expire_time) VALUES "
      "(1, '甲', 'male', '服务中', date('now','localtime','-1 day')),"
      "(2, '乙', 'female', '服务中', date('now','localtime')),"
      "(3, '丙', 'male', '暂停', date('now','localtime','-3 day'))"));
  auto n = batch_check_expiry(db.pool());
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1);
  // The inner query sorts by id first, so the joined list has a fixed order to compare with.
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM members ORDER BY id)"), "已过期,服务中,暂停");
  EXPECT_EQ(text("SELECT before_status || '|' || after_status || '|' || operator_name || '|' || notes "
                 "FROM status_change_logs WHERE client_id = 1"),
            "服务中|已过期|系统|会员到期自动变更");
  EXPECT_EQ(text("SELECT action_type || '|' || content FROM activity_logs WHERE entity_type = 'member' AND entity_id = 1"),
            "状态变更|服务中 → 已过期 (会员到期自动变更)");
  EXPECT_EQ(*batch_check_expiry(db.pool()), 0);  // nothing left to do
}

TEST_F(RepairsTest, OnlyInServiceMembersWithAnExpiryDateBeforeTodayExpire) {
  // The expiry is pasted into the statement as SQL so that dates can be relative to today, while
  // the status is bound as a value. The cases show that only the day counts: today at 00:00:00
  // stays in service, yesterday at 23:59:59 expires. Text that is not a dashed date never expires,
  // and a status with a trailing space does not match.
  struct Case {
    const char* expiry;  // an SQL expression
    const char* status;
    bool expires;
  };
  const Case cases[] = {
      {"NULL", "服务中", false},
      {"''", "服务中", false},
      {"'长期'", "服务中", false},
      {"'2024/01/05'", "服务中", false},
      {"'2025年12月31日'", "服务中", false},
      {"date('now','localtime')", "服务中", false},
      {"date('now','localtime') || ' 00:00:00'", "服务中", false},
      {"date('now','localtime','+1 day')", "服务中", false},
      {"date('now','localtime','-1 day') || ' 23:59:59'", "服务中", true},
      {"date('now','localtime','-1 day') || 'T09:30'", "服务中", true},
      {"'2024-01-05'", "服务中", true},
      {"'2024-01-05'", "服务中 ", false},
      {"'2024-01-05'", "已过期", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ids start at 1, so case i is read back below as row i + 1.
    ASSERT_TRUE(conn.execute(fmt::format("INSERT INTO members (id, name, gender, status, membership_expire_time) "
                                         "VALUES (?, 'x', 'male', ?, {})",
                                         cases[i].expiry),
                             static_cast<std::int64_t>(i + 1), cases[i].status));
  }
  auto n = batch_check_expiry(db.pool());
  ASSERT_TRUE(n) << n.error().to_string();
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string after = cases[i].expires ? "已过期" : cases[i].status;
    EXPECT_EQ(text(fmt::format("SELECT status FROM members WHERE id = {}", i + 1)), after) << cases[i].expiry;
    // A true flag adds one; with the cases above the total comes to 3, which the returned count
    // must equal.
    expected += cases[i].expires;
  }
  EXPECT_EQ(*n, expected);
}

// Nearly every row of a large agency is in service: the check has to find its rows through the
// expiry index, not by reading every in-service row.
TEST_F(RepairsTest, ExpiryCheckReadsThroughTheExpiryIndex) {
  for (const char* head : {"SELECT id FROM members WHERE ",
                           "UPDATE members SET status = '已过期', updated_at = datetime('now','localtime') WHERE "}) {
    // The condition comes from the repair code itself, so the plan is that of the real check and
    // follows any change made to it.
    auto st = conn.prepare(std::string("EXPLAIN QUERY PLAN ") + head + expired_membership_condition());
    ASSERT_TRUE(st) << st.error();
    std::string plan;
    for (;;) {
      auto row = st->step();
      ASSERT_TRUE(row) << row.error();
      if (!*row) break;
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step; the lines are collected
      // so that a failure prints the whole plan.
      plan += st->get_text(3) + "\n";
    }
    EXPECT_NE(plan.find("USING INDEX idx_members_membership_expire_time"), std::string::npos) << head << plan;
  }
}

}  // namespace
}  // namespace corvalen
