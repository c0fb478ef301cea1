// Status changes, the resignation check with its dependency counts, and the working-staff count,
// through the dispatcher as administrator and as staff.
#include "team_fixture.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// Status changes and checks go through the dispatcher, while clients and work orders are inserted
// straight into the tables, so a test can build any mix of dependencies without a command judging
// it first. Tests act as the administrator until they log in as staff.
class MatchmakerStatus : public TeamTest {
 protected:
  IpcReply set_status(std::int64_t id, const std::string& status) {
    return call("update_matchmaker_status", {{"id", id}, {"status", status}});
  }
  IpcReply dependencies(std::int64_t id) { return call("check_matchmaker_dependencies", {{"id", id}}); }
  void add_client(std::int64_t owner, const std::string& uid) {
    exec(fmt::format("INSERT INTO members (matchmaker_id, name, client_uid) VALUES ({}, 'c', '{}')", owner, uid));
  }
  // Without an owner the column is NULL, so the order can be tied to a matchmaker only through the
  // client uids on it. The texts are spliced into the SQL unescaped and must not contain a single
  // quote.
  void add_order(const std::string& initiator, const std::string& target, const std::string& status,
                 std::optional<std::int64_t> owner = std::nullopt) {
    exec(fmt::format("INSERT INTO match_work_orders (batch_id, initiator_client_uid, target_client_uid, status, "
                     "owner_matchmaker_id) VALUES ('b', '{}', '{}', '{}', {})",
                     initiator, target, status, owner ? std::to_string(*owner) : "NULL"));
  }
};

TEST_F(MatchmakerStatus, ResignationWaitsUntilNothingIsLeftBehind) {
  add_matchmaker(staff_id(0), "甲");
  add_matchmaker(staff_id(1), "乙");
  add_client(staff_id(0), "a1");
  add_client(staff_id(0), "a2");
  add_client(staff_id(1), "b1");
  add_order("a1", "a2", "撮合跟进中", staff_id(0));  // both its clients and owned by it: once
  add_order("a1", "b1", "成功脱单");
  add_order("b1", "a2", "已终止");

  // The two members are a1 and a2. All three orders involve one of them, but 成功脱单 and 已终止 are
  // closed. The remaining order matches by initiator, target and owner at once, and a count that
  // summed those matches would give 3 instead of 1.
  EXPECT_EQ(dependencies(staff_id(0)).wire, R"({"memberCount":2,"activeOrderCount":1})");
  EXPECT_EQ(set_status(staff_id(0), "已离职").value,
            app_error("UNKNOWN_ERROR", "错误: 该红娘名下还有 2 位客户、1 个进行中工单，请先转移处理后再设为已离职"));
  EXPECT_EQ(column(staff_id(0), "status"), "text:在职");
  // A resignation stopped by its dependencies leaves no audit entry, unlike a change that matches
  // no row.
  EXPECT_TRUE(audits("admin.matchmaker.status_change").empty());

  // Clients in any status count; closed work orders do not; an order owned by the matchmaker
  // counts even when neither client is its own.
  exec("DELETE FROM members");
  exec("DELETE FROM match_work_orders");
  add_order("x", "y", "待双方确认", staff_id(0));
  add_order("a1", "y", "成功脱单");
  EXPECT_EQ(dependencies(staff_id(0)).wire, R"({"memberCount":0,"activeOrderCount":1})");
  // This leaves just the closed a1 order, which has no owner, so both counts drop to zero and the
  // resignation below can pass.
  exec("DELETE FROM match_work_orders WHERE owner_matchmaker_id IS NOT NULL");
  EXPECT_EQ(dependencies(staff_id(0)).wire, R"({"memberCount":0,"activeOrderCount":0})");
  // An unknown id is answered with zeros, not with the not-found error.
  EXPECT_EQ(dependencies(424242).wire, R"({"memberCount":0,"activeOrderCount":0})");

  ASSERT_TRUE(set_status(staff_id(0), "已离职").ok);
  EXPECT_EQ(column(staff_id(0), "status"), "text:已离职");
  EXPECT_EQ(audits("admin.matchmaker.status_change"),
            json::array({{{"matcher_db_id", staff_id(0)}, {"target_id", nullptr}, {"payload", {{"status", "已离职"}}}}}));

  // Restoring needs no check, even with clients.
  add_client(staff_id(0), "again");
  ASSERT_TRUE(set_status(staff_id(0), "在职").ok);
  EXPECT_EQ(column(staff_id(0), "status"), "text:在职");
  // One entry for the resignation and one for the restoration; the refused first attempt added
  // none.
  EXPECT_EQ(audits("admin.matchmaker.status_change").size(), 2u);
}

TEST_F(MatchmakerStatus, ANoChangeIsRefusedAndStillAudited) {
  add_matchmaker(staff_id(0), "甲");
  // A marker no real timestamp equals: if it survives, the refused changes did not touch the row.
  exec("UPDATE matchmakers SET updated_at = 'old'");
  const json not_found = app_error("UNKNOWN_ERROR", "错误: 未找到该红娘记录");
  // The row is already 在职, and setting the same status gets the same answer as an id that does not
  // exist.
  EXPECT_EQ(set_status(staff_id(0), "在职").value, not_found);
  EXPECT_EQ(set_status(424242, "在职").value, not_found);
  EXPECT_EQ(column(staff_id(0), "updated_at"), "text:old");
  EXPECT_EQ(audits("admin.matchmaker.status_change").size(), 2u);

  // Any text is written as it stands.
  ASSERT_TRUE(set_status(staff_id(0), "休假").ok);
  EXPECT_EQ(column(staff_id(0), "status"), "text:休假");
  EXPECT_NE(column(staff_id(0), "updated_at"), "text:old");
  EXPECT_EQ(audits("admin.matchmaker.status_change").size(), 3u);
}

TEST_F(MatchmakerStatus, StaffMayCountButNotChangeOrCheck) {
  add_matchmaker(admin_id(), "王老板", "-1", 0, "在职", "管理员");
  add_matchmaker(staff_id(0), "甲");
  add_matchmaker(staff_id(1), "乙");
  add_matchmaker(staff_id(2), "丙", "-1", 0, "已离职");
  add_matchmaker(9001, "新红娘", "-1", 0, "未激活");
  // Of five rows, the administrator, the resigned 丙 and the 未激活 placeholder are left out, which
  // leaves 甲 and 乙.
  EXPECT_EQ(call("get_matchmaker_count").wire, "2");

  session.login(app, staff(0));
  EXPECT_EQ(call("get_matchmaker_count").wire, "2");
  const std::string refusal = "错误: 权限不足：操作 '{}' 需要管理员权限，当前角色为 Staff";
  // 乙 has no clients or orders, so the role alone can cause this refusal.
  EXPECT_EQ(set_status(staff_id(1), "已离职").value,
            app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "修改红娘状态")));
  EXPECT_EQ(dependencies(staff_id(1)).value, app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "离职预检")));
  EXPECT_EQ(column(staff_id(1), "status"), "text:在职");

  // With the pool emptied while staff is logged in, the count, open to staff, gets as far as the
  // missing database.
  app.shared_pool->take();
  const json no_db = app_error("CONFIG_ERROR", "配置错误: 数据库未初始化，请先登录");
  EXPECT_EQ(call("get_matchmaker_count").value, no_db);
  // The role is checked before the pool.
  EXPECT_EQ(dependencies(staff_id(1)).value, app_error("UNKNOWN_ERROR", fmt::format(fmt::runtime(refusal), "离职预检")));
}

}  // namespace
}  // namespace corvalen::test
