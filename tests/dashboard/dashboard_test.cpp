// The dashboard commands through the dispatcher on a seeded account database: the team counters
// and statistics rows, one matchmaker's card, counters and charts, the agency charts, the KPI
// counts, init_db and the recent activities, and who may ask for whose figures.
#include <gtest/gtest.h>

#include "dashboard/dashboard_fixture.hpp"

namespace corvalen::test {
namespace {

using json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// Rows come back by number of clients: s1 with 3, s2 with 2, the administrator with 1 and s3 with
// none. A matchmaker without clients still has her row, with zero counts.
TEST_F(Dashboard, TeamCountersAndOneRowPerMatchmakerMostClientsFirst) {
  login_admin();
  seed();
  auto r = call("get_dashboard_stats");
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["totalMembers"], 7);
  // The other four were opened today and count whatever their state, w2 already succeeded and w3
  // terminated among them.
  EXPECT_EQ(r.value["todayNewOrders"], 4);  // w4 was opened 40 days ago
  EXPECT_EQ(r.value["activeServiceCount"], 2);

  // (id, clients, open owned orders, orders of this month reaching the matchmaker in any state, quota)
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> rows;
  for (const auto& row : r.value["matchmakerStats"]) {
    rows.emplace_back(row["id"], row["memberCount"], row["activeOrderCount"], row["monthlyEnergyUsed"],
                      row["energyQuota"]);
  }
  using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  // s1 owns the open w1 and w4; w1, w2 and w3 reach her this month, w3 through her client m3,
  // while w4 is 40 days old and so always in an earlier month. s2 owns just the terminated w3, but
  // her clients are the targets of w1 and w2, making 3 as well. Her quota stored as text reads as
  // -1.
  EXPECT_EQ(rows, (std::vector<Row>{{s1, 3, 2, 3, 50}, {s2, 2, 0, 3, -1}, {a, 1, 1, 1, 0}, {s3, 0, 0, 0, 0}}));

  // The members of a row in their declared order.
  const std::string first_row = R"("matchmakerStats":[{"id":)" + std::to_string(s1) +
                                R"(,"name":"李红娘","role":"红娘","status":"在职","memberCount":3,"activeOrderCount":2,)"
                                R"("monthlyEnergyUsed":3,"energyQuota":50,"avatarUrl":null,"parentMatchmakerId":)" +
                                std::to_string(a) + "}";
  // A parsed json object sorts its keys, so the declared order can be seen in the wire text alone.
  EXPECT_NE(r.wire.find(first_row), std::string::npos) << r.wire;

  // An open order of this month between two of s1's clients, owned by s1, counts once for s1.
  order(s1, uid_of(m1), uid_of(m2), "撮合跟进中");
  auto again = call("get_dashboard_stats");
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value["todayNewOrders"], 5);
  // The new order touches s1 three ways, as owner and through both clients, yet each figure rises
  // by one: 2 to 3 and 3 to 4. Index 0 is still s1, since no client was added.
  EXPECT_EQ(again.value["matchmakerStats"][0]["activeOrderCount"], 3);
  EXPECT_EQ(again.value["matchmakerStats"][0]["monthlyEnergyUsed"], 4);
}

TEST_F(Dashboard, AMatchmakersEnergyIsTheSameOnTheTeamPageAndOnHerOwnPage) {
  login_admin();
  seed();
  // The AI steps write their rows without a matchmaker: one about s1's client is s1's use.
  interaction(m2, std::nullopt, "AI深度精筛", 0);
  // Yesterday's use concerns m4, a client of s2, and has to turn up in her figures.
  interaction(m4, std::nullopt, "AI批量初筛", 1);
  auto team = call("get_dashboard_stats");
  ASSERT_TRUE(team.ok) << team.wire;
  ASSERT_EQ(team.value["matchmakerStats"].size(), 4u);
  // The two pages are compared row by row, so a matchmaker without any orders, such as s3, must
  // agree too.
  for (const auto& row : team.value["matchmakerStats"]) {
    auto own = call("get_single_matchmaker_dashboard_stats", {{"staffId", row["id"]}});
    ASSERT_TRUE(own.ok) << own.wire;
    EXPECT_EQ(own.value["monthlyEnergyUsed"], row["monthlyEnergyUsed"]) << row["name"];
  }
  auto mine = call("get_single_matchmaker_dashboard_stats", {{"staffId", s1}});
  // Today holds the two seeded AI steps and the one added above; the status change on m1 is no AI
  // use. The lower-case entry three days back counts. Day 14 is the oldest of the window, and the
  // entry 15 days back falls outside.
  EXPECT_EQ(trend_of(mine.value["charts"]), trend({{0, 3}, {3, 1}, {14, 1}}));
  auto theirs = call("get_single_matchmaker_dashboard_stats", {{"staffId", s2}});
  EXPECT_EQ(trend_of(theirs.value["charts"]), trend({{1, 1}, {5, 1}}));
  // The agency's days hold every use, the client-less one (m7) too.
  auto agency = call("get_unified_charts_data", {{"staffId", nullptr}});
  ASSERT_TRUE(agency.ok) << agency.wire;
  // Today's 4 are the three of s1 and the one on m7, who belongs to no matchmaker. Yesterday's and
  // the one five days back are those of s2.
  EXPECT_EQ(trend_of(agency.value), trend({{0, 4}, {1, 1}, {3, 1}, {5, 1}, {14, 1}}));
}

TEST_F(Dashboard, OneMatchmakersCardCountersAndCharts) {
  login_admin();
  seed();
  auto r = call("get_single_matchmaker_dashboard_stats", {{"staffId", s1}});
  ASSERT_TRUE(r.ok) << r.wire;
  const std::string head = R"({"profile":{"id":)" + std::to_string(s1) +
                           R"(,"name":"李红娘","role":"红娘","phone":"13800000001","energyQuota":50,)"
                           R"("joinedAt":"2026-01-02 03:04:05","avatarUrl":null},"memberCount":3,)"
                           R"("activeOrderCount":2,"todayMatched":2,"monthlyEnergyUsed":3,"needsFollowupCount":1,)"
                           R"("charts":{"energyTrend":[)";
  // The reply is compared up to the start of the trend, because the dates after it change with the
  // day of the run.
  EXPECT_EQ(r.wire.substr(0, head.size()), head);

  const json& charts = r.value["charts"];
  EXPECT_EQ(trend_of(charts), trend({{0, 2}, {3, 1}, {14, 1}}));
  // All three clients are in an order, m3 through w3, which s2 owns. m1 and m2 are in progress, m2
  // because of w4, so the funnel has no 40-day limit. m2 is also matched through w2, and one
  // client may stand in both stages.
  EXPECT_EQ(items(charts["funnel"], false), (Pairs{{"名下客户", 3}, {"已建工单", 3}, {"跟进中", 2}, {"成功脱单", 1}}));
  EXPECT_EQ(items(charts["genderPie"]), (Pairs{{"female", 2}, {"male", 1}}));
  // m3 has no education on record and is counted under the label for unknown.
  EXPECT_EQ(items(charts["educationPie"]), (Pairs{{"未知", 1}, {"本科", 1}, {"硕士", 1}}));
}

TEST_F(Dashboard, AMatchmakerWithoutRowGetsThePlaceholderAndEmptyFigures) {
  login_admin();
  seed();
  // No matchmaker has this id. The call still succeeds, with a made-up profile whose quota is -1,
  // so the page has something to show.
  auto r = call("get_single_matchmaker_dashboard_stats", {{"staffId", 424242}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["profile"], json::parse(R"({"id":424242,"name":"红娘","role":"红娘","phone":null,)"
                                            R"("energyQuota":-1,"joinedAt":"2025-01-01 00:00:00","avatarUrl":null})"));
  for (const char* counter : {"memberCount", "activeOrderCount", "todayMatched", "monthlyEnergyUsed", "needsFollowupCount"})
    EXPECT_EQ(r.value[counter], 0) << counter;
  // An empty map still means 15 days, each at zero: the trend keeps its days without any use. The
  // funnel likewise keeps its four stages, while the pies come back empty.
  EXPECT_EQ(trend_of(r.value["charts"]), trend({}));
  EXPECT_EQ(items(r.value["charts"]["funnel"], false),
            (Pairs{{"名下客户", 0}, {"已建工单", 0}, {"跟进中", 0}, {"成功脱单", 0}}));
  EXPECT_EQ(r.value["charts"]["genderPie"], json::array());
  EXPECT_EQ(r.value["charts"]["educationPie"], json::array());
}

TEST_F(Dashboard, AgencyChartsCoverTheWholeDatabase) {
  login_admin();
  seed();
  // The funnel below counts m1 to m6 and remote-client as having an order, 7 in all, though m7 has
  // none. In progress are m1, m2, m4 and m6, but not remote-client, who is the other party of w5.
  // Matched are m2 and m5 through w2.
  auto all = call("get_charts_data");
  ASSERT_TRUE(all.ok) << all.wire;
  // Today's 3 include the use on m7, which has neither a matchmaker nor an owner.
  EXPECT_EQ(trend_of(all.value), trend({{0, 3}, {3, 1}, {5, 1}, {14, 1}}));
  // Work-order parties without a local client row count as having an order, never further on.
  EXPECT_EQ(items(all.value["funnel"], false), (Pairs{{"总客户", 7}, {"已建工单", 7}, {"跟进中", 4}, {"成功脱单", 2}}));
  EXPECT_EQ(items(all.value["genderPie"]), (Pairs{{"female", 4}, {"male", 3}}));
  // m3 and m7 lack an education and share the unknown slice. items() sorts by the bytes of the
  // names, which sets the order written here.
  EXPECT_EQ(items(all.value["educationPie"]), (Pairs{{"大专", 1}, {"未知", 2}, {"本科", 3}, {"硕士", 1}}));

  // For an administrator a null staffId means the whole agency, the same answer as get_charts_data
  // gives.
  auto unified = call("get_unified_charts_data", {{"staffId", nullptr}});
  ASSERT_TRUE(unified.ok) << unified.wire;
  EXPECT_EQ(unified.value, all.value);
  auto scoped = call("get_unified_charts_data", {{"staffId", s2}});
  ASSERT_TRUE(scoped.ok) << scoped.wire;
  EXPECT_EQ(trend_of(scoped.value), trend({{5, 1}}));
  // s2's clients m4 (w1 open, w3 terminated) and m5 (w2 succeeded).
  EXPECT_EQ(items(scoped.value["funnel"], false),
            (Pairs{{"名下客户", 2}, {"已建工单", 2}, {"跟进中", 1}, {"成功脱单", 1}}));
}

// The page leads a click on a stage by its id, whatever its words: the first stage is "clients"
// under either label, all-zero funnels included; a pie's slice carries none.
TEST_F(Dashboard, FunnelStagesCarryTheirIdsBesideTheirWords) {
  login_admin();
  seed();
  const std::int64_t nobody = 9050;  // a matchmaker with no clients: four zero stages
  using Stages = std::vector<std::pair<std::string, std::string>>;
  // A stage without an id yields an empty text here, so it shows as a mismatch instead of an
  // exception.
  auto stages = [](const json& funnel) {
    Stages out;
    for (const auto& s : funnel) out.emplace_back(s.value("id", ""), s["name"]);
    return out;
  };
  auto all = call("get_charts_data");
  ASSERT_TRUE(all.ok) << all.wire;
  EXPECT_EQ(stages(all.value["funnel"]), (Stages{{"clients", "总客户"},
                                                 {"with_work_orders", "已建工单"},
                                                 {"in_progress", "跟进中"},
                                                 {"matched", "成功脱单"}}));
  // The wire text shows the id after name and value, an order that the parsed object would not
  // keep.
  EXPECT_NE(all.wire.find(R"({"name":"总客户","value":7,"id":"clients"})"), std::string::npos) << all.wire;
  for (const char* pie : {"genderPie", "educationPie"}) {
    ASSERT_FALSE(all.value[pie].empty()) << pie;
    for (const auto& slice : all.value[pie]) EXPECT_FALSE(slice.contains("id")) << slice;
  }
  // s2 has clients and the other id has none; the ids and labels must be the same for both.
  for (std::int64_t who : {s2, nobody}) {
    auto scoped = call("get_unified_charts_data", {{"staffId", who}});
    ASSERT_TRUE(scoped.ok) << scoped.wire;
    EXPECT_EQ(stages(scoped.value["funnel"]), (Stages{{"clients", "名下客户"},
                                                      {"with_work_orders", "已建工单"},
                                                      {"in_progress", "跟进中"},
                                                      {"matched", "成功脱单"}}))
        << who;
  }
}

// A terminated order still puts both its parties in the second stage, but in neither of the later
// ones.
TEST_F(Dashboard, FunnelWithOnlyClosedOrdersHasNoneInProgress) {
  login_admin();
  const auto s = staff(0).matcher_db_id;
  matchmaker_row(s, "李红娘", admin().matcher_db_id);
  const auto x = client({s});
  const auto y = client({s, "female"});
  order(s, uid_of(x), uid_of(y), "已终止");
  auto r = call("get_unified_charts_data", {{"staffId", s}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(items(r.value["funnel"], false), (Pairs{{"名下客户", 2}, {"已建工单", 2}, {"跟进中", 0}, {"成功脱单", 0}}));
}

TEST_F(Dashboard, KpiCountsAndReadiness) {
  login_admin();
  seed();
  struct Case {
    std::int64_t id;
    json expected;
  };
  // The administrator's one client, m6, was created today and yet is not active, so being new is
  // not enough. His 3 subordinates are s1, s2 and s3. An id that nobody has gets zeros, not an
  // error.
  for (const Case& c : {Case{s1, {{"totalMembers", 3}, {"activeMembers7d", 2}, {"subMatchmakers", 0}}},
                        Case{a, {{"totalMembers", 1}, {"activeMembers7d", 0}, {"subMatchmakers", 3}}},
                        Case{777, {{"totalMembers", 0}, {"activeMembers7d", 0}, {"subMatchmakers", 0}}}}) {
    auto r = call("get_matchmaker_kpi_stats", {{"matchmakerId", c.id}});
    ASSERT_TRUE(r.ok) << r.wire;
    EXPECT_EQ(r.value, c.expected) << c.id;
  }
  // An argument left out is refused by name, unlike an unknown id.
  EXPECT_EQ(call("get_matchmaker_kpi_stats").wire,
            R"("invalid args `matchmakerId` for command `get_matchmaker_kpi_stats`: command get_matchmaker_kpi_stats missing required key matchmakerId")");

  auto ready = call("init_db");
  ASSERT_TRUE(ready.ok) << ready.wire;
  // The count takes in every client of the seed, m7 without an owner included.
  EXPECT_EQ(ready.value, "数据库已就绪，当前共有 7 条会员记录");
}

TEST_F(Dashboard, CommandsBeforeLoginAnswerTheDatabaseIsNotOpen) {
  const std::string closed = R"({"error":"CONFIG_ERROR","message":"配置错误: 数据库未初始化，请先登录"})";
  // Nobody has logged in. The arguments given are ones the commands accept, so the closed database
  // is what each reply reports.
  for (auto [command, args] : std::vector<std::pair<std::string, json>>{
           {"get_dashboard_stats", json::object()},
           {"get_single_matchmaker_dashboard_stats", {{"staffId", 1}}},
           {"get_charts_data", json::object()},
           {"get_unified_charts_data", json::object()},
           {"get_matchmaker_kpi_stats", {{"matchmakerId", 1}}},
           {"get_matchmaker_recent_activities", {{"staffId", 1}}},
           {"init_db", json::object()}}) {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.wire, closed) << command;
  }
}

TEST_F(Dashboard, RecentActivitiesAreTheMatchmakersOwnTwentyNewest) {
  login_admin();
  seed();
  // 25 entries, one second apart, exceed the 20 that are returned. The newest, i = 25, gets NULL
  // as its content.
  for (int i = 1; i <= 25; ++i) {
    exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata, created_at) "
         "VALUES ('member', ?, '状态变更', ?, ?, '{\"k\":1}', ?)",
         m1, i == 25 ? std::optional<std::string>() : std::optional<std::string>(fmt::format("第{}条", i)), s1,
         fmt::format("2026-03-01 10:00:{:02}", i));
  }
  // Other actors and entries without an actor never show, even on the matchmaker's own client.
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at) "
       "VALUES ('member', ?, '跟进', '别人的', ?, '2026-04-01 00:00:00')",
       m1, s2);
  // This entry and the one before it are newer than the 25, so they would come first if the query
  // went by client instead of by actor.
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at) "
       "VALUES ('member', ?, '跟进', '系统的', NULL, '2026-04-01 00:00:00')",
       m1);

  auto r = call("get_matchmaker_recent_activities", {{"staffId", s1}});
  ASSERT_TRUE(r.ok) << r.wire;
  ASSERT_EQ(r.value.size(), 20u);
  EXPECT_EQ(r.value[0]["content"], "");  // the newest entry has no content
  EXPECT_EQ(r.value[1]["content"], "第24条");
  // Entries 25 down to 6 make twenty, so the last one shown is the sixth and the five oldest are
  // cut off.
  EXPECT_EQ(r.value[19]["content"], "第6条");
  const std::string newest_id = std::to_string(r.value[0]["id"].get<std::int64_t>());
  // Cutting one character past the start of the first "},{" keeps the whole first object with its
  // closing brace. Its metadata is null in the reply although the row stores a value.
  EXPECT_EQ(r.wire.substr(0, r.wire.find("},{") + 1),
            R"([{"id":)" + newest_id + R"(,"actionType":"状态变更","content":"","actorId":)" + std::to_string(s1) +
                R"(,"actorName":"李红娘","createdAt":"2026-03-01 10:00:25","metadata":null,"attachments":[]})");

  auto stranger = call("get_matchmaker_recent_activities", {{"staffId", 31337}});
  ASSERT_TRUE(stranger.ok);
  // An id without entries gets an empty list, not an error.
  EXPECT_EQ(stranger.value, json::array());
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, actor_id) VALUES ('member', ?, '跟进', 31337)",
       m1);
  auto unnamed = call("get_matchmaker_recent_activities", {{"staffId", 31337}});
  ASSERT_EQ(unnamed.value.size(), 1u) << unnamed.wire;
  // The actor has no matchmaker row to take a name from, so the label for the system stands in
  // while the id is kept.
  EXPECT_EQ(unnamed.value[0]["actorName"], "系统");
  EXPECT_EQ(unnamed.value[0]["actorId"], 31337);
}

// The administrator's client and AI use lie in the same database as the staff member's, so any
// figure that is not narrowed to the caller would come out too high.
TEST_F(Dashboard, StaffSeeOnlyTheirOwnFigures) {
  login(staff(0));
  const auto me = staff(0).matcher_db_id;
  const auto boss = admin().matcher_db_id;
  const auto mine = client({me, "female"});
  const auto theirs = client({boss});
  interaction(mine, me, "AI批量初筛", 0);
  interaction(theirs, boss, "AI批量初筛", 0);
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, actor_id) VALUES ('member', ?, '跟进', ?)",
       mine, me);

  // The three refusals differ just in the operation they name, which tells which command's check
  // answered.
  auto refused = [](const std::string& op) {
    return R"({"error":"UNKNOWN_ERROR","message":"错误: 权限不足：操作 ')" + op + R"(' 需要管理员权限，当前角色为 Staff"})";
  };
  EXPECT_EQ(call("get_single_matchmaker_dashboard_stats", {{"staffId", boss}}).wire, refused("查看红娘业绩"));
  EXPECT_EQ(call("get_unified_charts_data", {{"staffId", boss}}).wire, refused("查看红娘业绩图表"));
  EXPECT_EQ(call("get_matchmaker_recent_activities", {{"staffId", boss}}).wire, refused("查看红娘动态"));

  auto own = call("get_single_matchmaker_dashboard_stats", {{"staffId", me}});
  ASSERT_TRUE(own.ok) << own.wire;
  EXPECT_EQ(own.value["memberCount"], 1);
  // Without a staffId a staff account gets its own charts, not the database's.
  auto charts = call("get_unified_charts_data");
  ASSERT_TRUE(charts.ok) << charts.wire;
  // The charts must be the same whether they come with her card or from the chart command without
  // an id.
  EXPECT_EQ(charts.value, own.value["charts"]);
  EXPECT_EQ(items(charts.value["funnel"], false)[0], (std::pair<std::string, std::int64_t>{"名下客户", 1}));
  // The administrator's use of today is left out, so the day stands at 1 and not 2.
  EXPECT_EQ(trend_of(charts.value), trend({{0, 1}}));
  // The agency's chart set is the administrator's: a staff account gets its own there too.
  auto agency = call("get_charts_data");
  ASSERT_TRUE(agency.ok) << agency.wire;
  // This command is not refused for staff; it answers with the narrowed set instead.
  EXPECT_EQ(agency.value, charts.value);
  auto activities = call("get_matchmaker_recent_activities", {{"staffId", me}});
  ASSERT_TRUE(activities.ok) << activities.wire;
  EXPECT_EQ(activities.value.size(), 1u);
}

}  // namespace
}  // namespace corvalen::test
