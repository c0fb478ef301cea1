// Routing along the matchmaker tree against a migrated database: parents, direct subordinates and
// the route of one changed member.
#include "domain/owner_chain.hpp"
#include "crm/crm_db_fixture.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

// One small tree serves all the tests. Member 10 belongs to 2, 11 to 4, 12 to 1, and 13 to nobody,
// so a route can be checked from the top, from the middle and for a client without an owner.
class OwnerChain : public test::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    // 1 is the top; 2 and 3 report to 1; 4 reports to 2; 5 is its own parent; 6 has parent 0.
    exec("INSERT INTO matchmakers (id, name, role) VALUES (1, 'top', '管理员')");
    exec("INSERT INTO matchmakers (id, name, parent_matchmaker_id) VALUES (2, 'a', 1), (3, 'b', 1), (4, 'c', 2)");
    exec("INSERT INTO matchmakers (id, name) VALUES (5, 'self'), (6, 'zero')");
    exec("UPDATE matchmakers SET parent_matchmaker_id = 5 WHERE id = 5");
    // With enforcement on, SQLite would refuse parent 0, since no matchmaker has that id. Turning
    // it on again does not recheck stored rows, so row 6 keeps its dangling parent.
    exec("PRAGMA foreign_keys = OFF");
    exec("UPDATE matchmakers SET parent_matchmaker_id = 0 WHERE id = 6");
    exec("PRAGMA foreign_keys = ON");
    exec("INSERT INTO members (id, matchmaker_id, name) VALUES (10, 2, 'of a'), (11, 4, 'of c'), (12, 1, 'of top'), "
         "(13, NULL, 'nobody')");
  }
};

TEST_F(OwnerChain, ParentsAndSubordinatesLookOneLevelOnly) {
  EXPECT_EQ(resolve_parent_matchmaker(pool_, 4).value(), 2);
  EXPECT_EQ(resolve_parent_matchmaker(pool_, 1).value(), std::nullopt);
  EXPECT_EQ(resolve_parent_matchmaker(pool_, 5).value(), std::nullopt) << "its own parent";
  EXPECT_EQ(resolve_parent_matchmaker(pool_, 6).value(), std::nullopt) << "parent 0";
  // An id without a row is a successful lookup that holds no parent, not an error.
  EXPECT_EQ(resolve_parent_matchmaker(pool_, 99).value(), std::nullopt);
  auto children = fetch_child_matchmaker_ids(pool_, 1).value();
  std::sort(children.begin(), children.end());
  // 4 reports to 2, so it is missing here although it sits below 1.
  EXPECT_EQ(children, (std::vector<std::int64_t>{2, 3}));
  // Row 5 names itself as parent, yet must not be listed as its own subordinate.
  EXPECT_TRUE(fetch_child_matchmaker_ids(pool_, 5).value().empty());
  EXPECT_TRUE(fetch_child_matchmaker_ids(pool_, 99).value().empty());
}

TEST_F(OwnerChain, MembersRouteDownToDirectSubordinatesAndUpToParents) {
  using K = MemberSyncRoute::Kind;
  auto held = pool_->acquire();
  ASSERT_TRUE(held);
  db::Connection& conn = **held;
  struct Case {
    std::optional<std::int64_t> current;
    std::int64_t member;
    std::int64_t given;
    MemberSyncRoute route;
    const char* why;
  };
  // Each row gives the current account, the member, the owner named by the form, and the expected
  // kind, sender and receiver. The stored owner comes before the form's: for {2, 10, 4} member 10
  // is held by 2, so the route is 2 to its parent 1 and the 4 is ignored.
  const Case cases[] = {
      {1, 10, 2, {K::Downlink, 1, 2}, "a direct subordinate's client goes down to it"},
      {2, 10, 2, {K::Uplink, 2, 1}, "an own client goes up to the parent"},
      {2, 10, 4, {K::Uplink, 2, 1}, "an own client goes up from this account, whatever owner the form names"},
      {1, 12, 1, MemberSyncRoute::skip(), "the top has no parent"},
      {2, 13, 2, {K::Uplink, 2, 1}, "no owner, the form names this account"},
      {1, 13, 3, MemberSyncRoute::skip(), "no owner, the form names a subordinate: up from it would come back here"},
      {1, 404, 4, MemberSyncRoute::skip(), "no such member, the form names another account"},
      {std::nullopt, 11, 4, {K::Uplink, 4, 2}, "no current account: up from the given owner"},
      {std::nullopt, 13, 3, {K::Uplink, 3, 1}, "no current account, no owner: up from the given owner"},
  };
  for (const Case& c : cases) {
    const MemberSyncRoute route = member_owner_in_subtree(c.current, conn, c.member, c.given);
    EXPECT_EQ(route, c.route) << c.why;
    // This device sends as its own account only, and never to it.
    if (c.current && route.kind != K::Skip) {
      EXPECT_EQ(route.sender, *c.current) << c.why;
      EXPECT_NE(route.receiver, *c.current) << c.why;
    }
  }
  // Capture starts after the table because its case {1, 13, 3} makes the same call as one below; a
  // line found here can only come from the calls that follow.
  log::Capture cap;
  // 4 is two levels below 1, and a downlink reaches direct subordinates only.
  EXPECT_EQ(member_owner_in_subtree(1, conn, 11, 4), MemberSyncRoute::skip());
  EXPECT_TRUE(cap.contains("[Sync] 客户 11 的所有者 4 不在本设备的下级列表中，跳过下行同步"));
  EXPECT_EQ(member_owner_in_subtree(1, conn, 13, 3), MemberSyncRoute::skip());
  EXPECT_TRUE(cap.contains("[Sync] 客户 13 没有归属，表单所给的红娘 3 不是本机账号，跳过上行同步"));
  EXPECT_EQ(uplink_route_of(conn, 2), (MemberSyncRoute{K::Uplink, 2, 1}));
  EXPECT_EQ(uplink_route_of(conn, 1), MemberSyncRoute::skip());
}

TEST_F(OwnerChain, LookupFailuresAreLoggedAndLeaveAMembersRouteUnresolved) {
  exec("DROP INDEX idx_matchmakers_parent");
  // A missing table makes the queries fail, unlike the unknown id 99, which merely finds no row.
  exec("ALTER TABLE matchmakers RENAME TO matchmakers_gone");
  log::Capture cap;
  // These two lookups return the same empty answer for a failure as for a matchmaker with no
  // parent or subordinates, so the log line is what tells them apart.
  EXPECT_EQ(parent_matchmaker_for_uplink(pool_, 4), std::nullopt);
  EXPECT_TRUE(child_matchmakers_for_downlink(pool_, 1).empty());
  EXPECT_TRUE(cap.contains("[Sync] 查询红娘 4 的上级失败，跳过同步: 数据库错误: no such table: matchmakers"));
  EXPECT_TRUE(cap.contains("[Sync] 查询红娘 1 的下级失败，跳过下行投递: 数据库错误: no such table: matchmakers"));

  // A member's route never reads a failed lookup as "nowhere to send".
  auto held = pool_->acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(member_owner_in_subtree(1, **held, 10, 2), MemberSyncRoute::unresolved()) << "subordinates unread";
  // Account 2 owns member 10, so this route needs the parent, while account 1 above needs its list
  // of subordinates.
  EXPECT_EQ(member_owner_in_subtree(2, **held, 10, 2), MemberSyncRoute::unresolved()) << "parent unread";
  EXPECT_EQ(uplink_route_of(**held, 2), MemberSyncRoute::unresolved());
  // Members goes last because the routes above still read the owner from it.
  exec("ALTER TABLE members RENAME TO members_gone");
  EXPECT_EQ(member_owner_in_subtree(1, **held, 10, 2), MemberSyncRoute::unresolved()) << "owner unread";
}

}  // namespace
}  // namespace corvalen
