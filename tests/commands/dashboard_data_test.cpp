/*
 * Calls the `get_dashboard_data` command through the test IPC layer against an account database
 * and checks the reply: the paged client list, folders, attachments and the smart counts. The
 * fixture sets a verified administrator before each test, and tests that need another role replace
 * it. Rows are written straight into the tables with SQL, so a test controls every timestamp and
 * owner the command sorts or counts by. The helpers then invoke the command and return its JSON.
 * The staff test also asks `get_members` for its totals, because the two commands must agree on
 * which clients an account sees.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/dashboard/dashboard_data.hpp"
#include "domain/identity.hpp"
#include "support/account_db.hpp"
#include "support/birth_dates.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

class DashboardDataTest : public ::testing::Test {
 protected:
  // The hall's counts stand beside the client list, which answers a role the cloud confirmed.
  void SetUp() override { set_verified_identity({1, "admin"}); }
  // The identity is set through a free function that takes no app, so it outlives the fixture's
  // members. Clearing it here keeps one test's role from deciding what the next one sees.
  void TearDown() override { clear_identity_cache(); }

  // A member created `minutes` after 2026-01-01 00:00 (so a larger number is newer).
  std::int64_t member(const std::string& name, int minutes, const std::string& extra_columns = "",
                      const std::string& extra_values = "") {
    // Only the name and the minute offset are bound as parameters. The extra columns and values
    // are pasted into the SQL text, so both must start with a comma, list the same number of
    // items, and carry their own quotes.
    auto c = account.connect();
    EXPECT_TRUE(c.execute(fmt::format("INSERT INTO members (name, created_at{}) VALUES (?, "
                                      "datetime('2026-01-01 00:00:00', ?){})",
                                      extra_columns, extra_values),
                          name, fmt::format("+{} minutes", minutes)));
    // SQLite keeps the last row id per connection, so it has to be read from the same `c` that ran
    // the insert.
    return c.last_insert_rowid();
  }
  // The ASSERT returns from this helper only. A failed statement marks the test as failed, but the
  // calling test goes on with its next line.
  void exec(const std::string& sql) {
    auto c = account.connect();
    ASSERT_TRUE(c.exec(sql)) << sql;
  }
  json call(json args = json::object()) {
    auto r = invoke(app, "get_dashboard_data", std::move(args));
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  // Keeps the order of the reply, so comparing the result with a list checks the sorting as well
  // as the membership.
  static std::vector<std::string> names(const json& data) {
    std::vector<std::string> out;
    for (const auto& c : data["customers"]) out.push_back(c["name"]);
    return out;
  }

  test::TestApp app;
  // Built from `app`, so it must stay declared after it: members are constructed in declaration
  // order and destroyed in reverse.
  test::AccountDb account{app};
};

TEST_F(DashboardDataTest, PagesTheNewestClientsWithTheirLimits) {
  {
    auto c = account.connect();
    // One transaction covers all 520 inserts. Calling `member` in the loop would open a connection
    // and commit separately for each row.
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 520; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO members (name, created_at) VALUES (?, datetime('2026-01-01', ?))",
                            fmt::format("m{}", i), fmt::format("+{} minutes", i)));
    }
    ASSERT_TRUE(tx->commit());
  }
  // Without arguments the command serves page 1 with 100 rows, newest first. `total` counts all
  // 520 clients, not the rows of the page.
  auto first = call();
  ASSERT_EQ(first["customers"].size(), 100u);
  EXPECT_EQ(first["customers"][0]["name"], "m519");
  EXPECT_EQ(first["total"], 520);
  EXPECT_EQ(first["smartCounts"]["all"], 520);

  // A requested 2000 is capped at 500. The table needs more than 500 rows for this to show: with
  // fewer, the cap and the end of the data would look the same.
  EXPECT_EQ(call({{"pageSize", 2000}})["customers"].size(), 500u);
  for (json page : {json(0), json(1), json(nullptr)}) {
    auto d = call({{"page", page}, {"pageSize", 20}});
    EXPECT_EQ(d["customers"][0]["name"], "m519") << page;
  }
  // Page 3 of 20 skips 2 × 20 = 40 rows, so it starts at m519 less 40, which is m479.
  auto third = call({{"page", 3}, {"pageSize", 20}});
  EXPECT_EQ(third["customers"][0]["name"], "m479");
  EXPECT_EQ(third["customers"].size(), 20u);
  // A page size below 1 is served as one row, never as SQLite's unlimited LIMIT -1.
  EXPECT_EQ(call({{"pageSize", -1}})["customers"].size(), 1u);
}

TEST_F(DashboardDataTest, BuildsEachClientWithAgeRequirementsFoldersAndFiles) {
  // Born 36 years ago tomorrow: 35 in full years today.
  auto a = member("阿梅", 2, ", gender, birth_date, mate_preferences",
                  fmt::format(", 'female', '{}', '{{\"coreRequirements\":\"有房\"}}'", test::birth_date(36, 1)));
  // Neither value can be read: the birth date is not a date and the preferences are not JSON. Both
  // must come back as null below, without failing the reply for the other client.
  auto b = member("无生日", 1, ", birth_date, mate_preferences", ", '未知', '{not json'");
  // f1 and f2 share sort order 0 and f2 is inserted first, so only the creation time can put f1
  // ahead. f3 has the same creation time as f1 and comes last through its sort order.
  exec("INSERT INTO folders (id, name, sort_order, created_at) VALUES "
       "('f2', '重点', 0, '2026-01-02'), ('f1', 'VIP', 0, '2026-01-01'), ('f3', '空的', 1, '2026-01-01')");
  // The first client joins f2 before f1, the reverse of the folder list's own order. Its
  // `folderIds` are expected as f2, f1, so they follow the membership and not the folder sorting.
  exec(fmt::format("INSERT INTO member_folders (member_id, folder_id, created_at) VALUES "
                   "({0}, 'f2', '2026-02-01'), ({0}, 'f1', '2026-02-02'), ({1}, 'f1', '2026-02-03')",
                   a, b));
  // The third row has the same entity id but another entity type, so matching on the id alone
  // would give the client a third file. The two member files are stored oldest first, while the
  // reply lists the newest first.
  exec(fmt::format("INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, file_size, "
                   "created_at) VALUES ('member', {0}, 'x', 'attachments/old.png', 'image', 10, '2026-03-01'), "
                   "('member', {0}, 'y', 'attachments/new.pdf', 'pdf', 20, '2026-03-02'), "
                   "('work_order_progress', {0}, 'z', 'attachments/other.png', 'image', 30, '2026-03-03')",
                   a));

  auto d = call();
  ASSERT_EQ(names(d), (std::vector<std::string>{"阿梅", "无生日"}));
  const auto& first = d["customers"][0];
  EXPECT_EQ(first["age"], 35);
  EXPECT_EQ(first["gender"], "female");
  EXPECT_EQ(first["coreRequirements"], "有房");
  EXPECT_EQ(first["folderIds"], json({"f2", "f1"}));
  EXPECT_EQ(first["folderNames"], json({"重点", "VIP"}));
  ASSERT_EQ(first["assets"].size(), 2u);
  // The database assigns the attachment id, so it is copied from the reply. Comparing the whole
  // object also proves that no further key, such as the stored file name, is sent.
  EXPECT_EQ(first["assets"][0],
            json({{"id", first["assets"][0]["id"]}, {"memberId", a}, {"fileType", "pdf"},
                  {"filePath", "attachments/new.pdf"}, {"fileSize", 20}, {"createdAt", "2026-03-02"}}));

  const auto& second = d["customers"][1];
  EXPECT_TRUE(second["age"].is_null());
  EXPECT_TRUE(second["coreRequirements"].is_null());
  EXPECT_EQ(second["folderIds"], json({"f1"}));
  EXPECT_EQ(second["assets"], json::array());

  // Folders in sort order, then creation time, each with its member count.
  ASSERT_EQ(d["folders"].size(), 3u);
  EXPECT_EQ(d["folders"][0], json({{"id", "f1"}, {"name", "VIP"}, {"count", 2}, {"parentId", nullptr}}));
  EXPECT_EQ(d["folders"][1]["id"], "f2");
  EXPECT_EQ(d["folders"][2]["count"], 0);

  // `nlohmann::json` sorts object keys, which would hide the order on the wire. The raw text is
  // therefore parsed as `ordered_json`.
  auto wire = nlohmann::ordered_json::parse(invoke(app, "get_dashboard_data").wire);
  std::vector<std::string> keys;
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "customers", "folders", "smartCounts"}));
}

TEST_F(DashboardDataTest, SmartCountsFollowActivityCreationAndOpenWorkOrders) {
  // Of these three only the first counts as needing follow-up: ten days without activity is
  // enough, one day is not, and a client with no recorded activity is left out.
  member("stale", 0, ", last_active_at, client_uid", ", datetime('now', '-10 days'), 'u1'");
  member("never opened", 1, ", client_uid", ", 'u2'");
  member("fresh", 2, ", last_active_at, client_uid", ", datetime('now', '-1 days'), 'u3'");
  // Created relative to the current time, unlike the fixed dates of the others, so this is the one
  // client expected in `thisWeek`.
  exec("INSERT INTO members (name, created_at) VALUES ('new this week', datetime('now', '-1 days'))");
  exec("INSERT INTO members (name, created_at, client_uid) VALUES ('matched', '2026-01-01', 'u4')");
  // An open work order between u1 and u2 counts both once; u3 has one in progress twice; u4's
  // only work order is closed.
  auto c = account.connect();
  // Each row stores member ids 1 and 2 whatever the pair, so the expected three matching clients
  // can only come from the client uids.
  for (auto [from, to, status] : {std::tuple{"u1", "u2", "约见排期中"}, {"u3", "u1", "待双方确认"},
                                  {"u3", "u2", "撮合跟进中"}, {"u4", "u1", "成功脱单"}, {"u4", "u2", "已终止"}}) {
    ASSERT_TRUE(c.execute(
        "INSERT INTO match_work_orders (batch_id, initiator_member_id, target_member_id, status, "
        "initiator_client_uid, target_client_uid) VALUES ('b', 1, 2, ?, ?, ?)",
        status, from, to));
  }
  auto counts = call()["smartCounts"];
  EXPECT_EQ(counts, json({{"all", 5}, {"needsFollowup", 1}, {"thisWeek", 1}, {"matching", 3}}));
}

// A staff device keeps rows of clients that moved to a colleague; its list shows its own clients
// only, and so do the counts and folders beside it: the same totals after the rows changed.
TEST_F(DashboardDataTest, AStaffAccountsCountsEqualItsListsTotals) {
  set_verified_identity({2, "staff"});
  exec("INSERT OR IGNORE INTO matchmakers (id, name) VALUES (2, '林红娘'), (3, '周红娘')");
  // Two clients are stale, this one and the colleague's. A follow-up count of 1 therefore shows
  // that the staff filter reaches the smart counts too.
  member("hers", 0, ", matchmaker_id, client_uid, last_active_at", ", 2, 'h1', datetime('now', '-10 days')");
  member("hers too", 1, ", matchmaker_id, client_uid", ", 2, 'h2'");
  member("moved to a colleague", 2, ", matchmaker_id, client_uid, last_active_at",
         ", 3, 'c1', datetime('now', '-10 days')");
  exec("INSERT INTO folders (id, name, parent_id, sort_order, created_at) VALUES ('f', 'VIP', NULL, 0, datetime('now'))");
  // Puts all three clients in the folder, the colleague's included, so an unfiltered folder count
  // would be 3.
  exec("INSERT INTO member_folders (member_id, folder_id) SELECT id, 'f' FROM members");
  // Takes the expected number from the list command itself, so the comparisons fail if either
  // command changes its idea of which clients belong to the account.
  auto list_total = [&](json filter) {
    auto r = invoke(app, "get_members", {{"filter", std::move(filter)}, {"matchmakerId", 2}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value["total"].get<std::int64_t>();
  };
  auto data = call();
  EXPECT_EQ(data["smartCounts"]["all"], list_total(json::object()));
  // The fixed number guards against both commands being wrong in the same way.
  EXPECT_EQ(data["smartCounts"]["all"], 2);
  EXPECT_EQ(data["total"], 2);
  EXPECT_EQ(data["smartCounts"]["needsFollowup"], 1);
  EXPECT_EQ(names(data), (std::vector<std::string>{"hers too", "hers"}));
  EXPECT_EQ(data["folders"][0]["count"], list_total({{"folderId", "f"}}));

  // A client arriving and one moving away are counted as the list counts them.
  member("arrived", 3, ", matchmaker_id, client_uid", ", 2, 'h3'");
  // One client arrived and one leaves, so the account has 2 + 1 - 1 = 2 clients again.
  exec("UPDATE members SET matchmaker_id = 3 WHERE client_uid = 'h1'");
  EXPECT_EQ(call()["smartCounts"]["all"], list_total(json::object()));

  // The administrator's device lists every client, and counts them all.
  set_verified_identity({1, "admin"});
  EXPECT_EQ(call()["smartCounts"]["all"], 4);
}

TEST_F(DashboardDataTest, FailsWithTheDatabaseErrorAndBeforeLogin) {
  // With the table gone the query for files fails, and the command must pass that error on instead
  // of answering with clients that seem to have no files.
  exec("DROP TABLE attachments");
  member("one", 0);
  auto r = invoke(app, "get_dashboard_data");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "DATABASE_ERROR");
  EXPECT_NE(r.value["message"].get<std::string>().find("attachments"), std::string::npos) << r.value;

  // A second app without an `AccountDb` has no database pool, which is the state before login.
  test::TestApp logged_out;
  auto none = invoke(logged_out, "get_dashboard_data");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["message"], "配置错误: 数据库未初始化，请先登录");
}

}  // namespace
}  // namespace corvalen
