/*
 * Calls the matchmaker list and single-record commands by name through a test app and checks the
 * JSON they answer. The tests write their rows with SQL over a separate connection, then read the
 * parsed value or the raw reply text. Listing leaves out resigned rows and clamps its paging
 * arguments, while a lookup by id returns a row in any state. The message prefix of a failure
 * names the step that broke.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/matchmaker/query.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

class MatchmakerQueryTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    auto c = account.connect();
    ASSERT_TRUE(c.exec(sql)) << sql;
  }
  // `n` matchmakers with ids from `first_id`, all in the given status.
  void add_rows(int first_id, int n, const std::string& status = "在职") {
    auto c = account.connect();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO matchmakers (id, name, status) VALUES (?, ?, ?)", first_id + i,
                            fmt::format("红娘{}", first_id + i), status));
    }
  }
  // Uses EXPECT because ASSERT needs a function returning void; after a failed call the error
  // value is returned and the caller's checks run against it.
  json list(json args = json::object()) {
    auto r = invoke(app, "list_matchmakers", std::move(args));
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }

  // Must stay above `account`, which is built from it: members are initialised in declaration
  // order and destroyed in reverse.
  test::TestApp app;
  test::AccountDb account{app};
};

TEST_F(MatchmakerQueryTest, PagesTheRowsThatHaveNotResignedInIdOrder) {
  add_rows(1, 40);
  add_rows(41, 3, "已离职");
  add_rows(44, 5, "未激活");

  auto first = list();
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["pageSize"], 20);
  EXPECT_EQ(first["total"], 45);
  ASSERT_EQ(first["data"].size(), 20u);
  EXPECT_EQ(first["data"][0]["id"], 1);
  EXPECT_EQ(first["data"][19]["id"], 20);

  struct Case {
    json args;
    std::int64_t page, page_size;
    std::size_t rows;
    bool has_more;
  };
  // The reply shows the arguments as clamped: page 0 or -3 becomes 1, size 0 becomes 1, size 1000
  // becomes 500, and null gives 1 and 20. Rows remain while page times size is below 45, so page 2
  // of 20 (40) has more and page 3 (60) does not. INT64_MAX times 500 does not fit in 64 bits, yet
  // that page must still come back empty.
  for (const auto& c : std::vector<Case>{{{{"page", 2}, {"pageSize", 20}}, 2, 20, 20, true},
                                         {{{"page", 3}, {"pageSize", 20}}, 3, 20, 5, false},
                                         {{{"page", 4}, {"pageSize", 20}}, 4, 20, 0, false},
                                         {{{"page", 0}, {"pageSize", 0}}, 1, 1, 1, true},
                                         {{{"page", -3}, {"pageSize", 1000}}, 1, 500, 45, false},
                                         {{{"page", nullptr}, {"pageSize", nullptr}}, 1, 20, 20, true},
                                         {{{"page", INT64_MAX}, {"pageSize", 500}}, INT64_MAX, 500, 0, false}}) {
    auto r = list(c.args);
    EXPECT_EQ(r["page"], c.page) << c.args;
    EXPECT_EQ(r["pageSize"], c.page_size) << c.args;
    EXPECT_EQ(r["data"].size(), c.rows) << c.args;
    EXPECT_EQ(r["hasMore"], c.has_more) << c.args;
    EXPECT_EQ(r["total"], 45) << c.args;
  }
  // The placeholders are listed; the resigned never are.
  auto all = list({{"pageSize", 500}});
  // Ids 1 to 40 fill indexes 0 to 39; 41 to 43 are resigned and skipped, so index 40 holds id 44.
  EXPECT_EQ(all["data"][40]["id"], 44);
  EXPECT_EQ(all["data"][40]["status"], "未激活");
}

TEST_F(MatchmakerQueryTest, OnlyResignedRowsGiveAnEmptyPage) {
  add_rows(1, 2, "已离职");
  auto r = invoke(app, "list_matchmakers", {{"page", 2}, {"pageSize", 7}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.wire, R"({"data":[],"total":0,"page":2,"pageSize":7,"hasMore":false})");
}

TEST_F(MatchmakerQueryTest, ReadsOneRecordWhateverItsStateWithTheQuotaRules) {
  exec("INSERT INTO matchmakers (id, name, phone, role, allocated_energy, allocated_energy_configured, status, "
       "avatar_url, created_at) VALUES (7, '王姐', '13800000000', '管理员', 300, 1, '已离职', 'a.png', "
       "'2026-01-02 03:04:05')");
  auto r = invoke(app, "get_matchmaker_by_id", {{"id", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire,
            R"({"id":7,"name":"王姐","phone":"13800000000","role":"管理员","allocatedEnergy":300,)"
            R"("allocatedEnergyConfigured":1,"createdAt":"2026-01-02 03:04:05","status":"已离职","avatarUrl":"a.png"})");

  // A quota stored as text reads as unlimited; a flag other than 1 reads as 0.
  exec("INSERT INTO matchmakers (id, name, allocated_energy, allocated_energy_configured, status) "
       "VALUES (8, '占位', 'lots', 2, '未激活')");
  auto p = invoke(app, "get_matchmaker_by_id", {{"id", 8}});
  ASSERT_TRUE(p.ok) << p.value;
  EXPECT_EQ(p.value["allocatedEnergy"], -1);
  EXPECT_EQ(p.value["allocatedEnergyConfigured"], 0);
  EXPECT_TRUE(p.value["phone"].is_null());
  EXPECT_TRUE(p.value["avatarUrl"].is_null());
  // The resigned row 7 is not listed; the placeholder is, with the same reading.
  EXPECT_EQ(list()["data"], json::array({p.value}));

  auto missing = invoke(app, "get_matchmaker_by_id", {{"id", 99}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["error"], "DATABASE_ERROR");
  EXPECT_TRUE(missing.value["message"].get<std::string>().starts_with("数据库错误: 查询红娘失败: ")) << missing.value;

  auto no_id = invoke(app, "get_matchmaker_by_id");
  EXPECT_FALSE(no_id.ok);
}

TEST_F(MatchmakerQueryTest, FailuresCarryTheirStepsMessage) {
  // A name column holding bytes cannot be read as the record's text.
  exec("INSERT INTO matchmakers (id, name) VALUES (1, X'4142')");
  auto bad_row = invoke(app, "list_matchmakers");
  ASSERT_FALSE(bad_row.ok);
  EXPECT_TRUE(bad_row.value["message"].get<std::string>().starts_with("数据库错误: 查询红娘列表失败: ")) << bad_row.value;

  // The unreadable row survives the rename, but the count runs before the rows are read, so its
  // message is the one reported.
  exec("ALTER TABLE matchmakers RENAME TO matchmakers_gone");
  auto count = invoke(app, "list_matchmakers");
  ASSERT_FALSE(count.ok);
  EXPECT_EQ(count.value["error"], "DATABASE_ERROR");
  EXPECT_TRUE(count.value["message"].get<std::string>().starts_with("数据库错误: 查询红娘数量失败: ")) << count.value;

  // This second app has no AccountDb attached, so the command finds no database.
  test::TestApp logged_out;
  EXPECT_EQ(invoke(logged_out, "list_matchmakers").value["message"], "配置错误: 数据库未初始化，请先登录");
}

}  // namespace
}  // namespace corvalen
