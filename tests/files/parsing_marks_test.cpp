#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "domain/pool.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

const json kNoDatabase = {{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}};

class ParsingMarksTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};

  std::int64_t entry(const std::string& action, const std::string& created_at = "2024-05-01 10:00:00",
                     const char* type = "member", std::int64_t id = 7) {
    auto c = account.connect();
    EXPECT_TRUE(c.execute(
        "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, created_at) VALUES (?, ?, ?, ?, ?)",
        type, id, action, "内容", created_at));
    return c.last_insert_rowid();
  }
  std::int64_t attachment(const std::string& created_at = "2024-05-01 10:00:00",
                          std::optional<std::string> parsed_at = std::nullopt, const char* type = "member",
                          std::int64_t id = 7, const std::string& file_type = "jpg") {
    auto c = account.connect();
    EXPECT_TRUE(c.execute(
        "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, purpose, created_at, "
        "parsed_at) VALUES (?, ?, ?, ?, ?, 'contract', ?, ?)",
        type, id, "f." + file_type, "attachments/member/7/f." + file_type, file_type, created_at, parsed_at));
    return c.last_insert_rowid();
  }
  std::int64_t count(const char* type = "member", std::int64_t id = 7) {
    auto r = invoke(app, "count_unparsed_items", {{"entityType", type}, {"entityId", id}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value.get<std::int64_t>();
  }
  std::optional<std::string> parsed_at(const char* table, std::int64_t id) {
    auto c = account.connect();
    return *c.query_text(std::string("SELECT parsed_at FROM ") + table + " WHERE id = ?", id);
  }
};

TEST_F(ParsingMarksTest, CountLeavesOutSystemEntriesAndFilesTheReadingCannotSend) {
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(invoke(app, "get_unparsed_attachments", {{"entityType", "member"}, {"entityId", 7}}).value, json::array());
  for (const char* t : {"状态变更", "购买服务", "续费", "退费", "入会", "AI批量初筛", "AI深度精筛"}) entry(t);
  EXPECT_EQ(count(), 0);
  entry("AI增量解析");
  entry("备注");
  attachment();
  attachment("2024-05-01 10:00:00", "");  // an empty text counts as read
  EXPECT_EQ(count(), 3);
  // Only what the reading can give the AI counts and is listed: pictures, text and Word files, not
  // a PDF or a spreadsheet (which the reading would offer and then have nothing to send of).
  for (const char* readable : {"png", "webp", "txt", "docx"}) attachment("2024-05-01 10:00:00", std::nullopt, "member", 7, readable);
  for (const char* other : {"pdf", "xlsx", "heic", "unknown"}) attachment("2024-05-01 10:00:00", std::nullopt, "member", 7, other);
  EXPECT_EQ(count(), 7);
  auto listed = invoke(app, "get_unparsed_attachments", {{"entityType", "member"}, {"entityId", 7}});
  std::vector<std::string> types;
  for (const auto& a : listed.value) types.push_back(a["fileType"]);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"docx", "jpg", "png", "txt", "webp"}));
  EXPECT_EQ(count("Member"), 0);  // the type is compared exactly
  EXPECT_EQ(count("member", 8), 0);
}

TEST_F(ParsingMarksTest, UnreadEntriesComeOldestFirstWithTheirDefaults) {
  auto later = entry("备注", "2024-05-02 08:00:00");
  auto earlier = entry("通话", "2024-05-01 08:00:00");
  entry("状态变更", "2024-04-01 08:00:00");
  auto c = account.connect();
  ASSERT_TRUE(c.execute("UPDATE activity_logs SET metadata = NULL, content = NULL, actor_id = NULL WHERE id = ?", earlier));
  ASSERT_TRUE(c.execute("UPDATE activity_logs SET actor_id = 3, metadata = '{\"a\":1}' WHERE id = ?", later));

  auto r = invoke(app, "get_unparsed_activity_logs", {{"entityType", "member"}, {"entityId", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0], (json{{"id", earlier}, {"entityType", "member"}, {"entityId", 7}, {"actionType", "通话"},
                              {"content", nullptr}, {"actorId", nullptr}, {"metadata", "{}"},
                              {"createdAt", "2024-05-01 08:00:00"}, {"parsedAt", nullptr}}));
  EXPECT_EQ(r.value[1]["actorId"], 3);
  EXPECT_EQ(r.value[1]["metadata"], "{\"a\":1}");
}

TEST_F(ParsingMarksTest, StampsOneOrManyRowsAndReplaceEarlierMarks) {
  auto e1 = entry("备注"), e2 = entry("通话");
  auto a_old = attachment("2024-05-01 08:00:00"), a_new = attachment("2024-05-03 08:00:00");
  auto listed = invoke(app, "get_unparsed_attachments", {{"entityType", "member"}, {"entityId", 7}});
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["id"], a_old);
  EXPECT_EQ(listed.value[1]["id"], a_new);
  EXPECT_EQ(listed.value[0]["purpose"], "contract");

  ASSERT_TRUE(invoke(app, "mark_attachments_parsed_batch", {{"ids", {a_old, 999, a_old}}, {"parsedAt", "t1"}}).ok);
  EXPECT_EQ(parsed_at("attachments", a_old), "t1");
  EXPECT_EQ(invoke(app, "get_unparsed_attachments", {{"entityType", "member"}, {"entityId", 7}}).value.size(), 1u);
  ASSERT_TRUE(invoke(app, "mark_activity_logs_parsed_batch", {{"ids", {e1}}, {"parsedAt", "t2"}}).ok);
  EXPECT_EQ(count(), 2);  // e2 and a_new

  ASSERT_TRUE(invoke(app, "mark_activity_log_parsed", {{"id", e2}, {"parsedAt", ""}}).ok);
  EXPECT_EQ(parsed_at("activity_logs", e2), "");
  ASSERT_TRUE(invoke(app, "mark_attachment_parsed", {{"id", a_old}, {"parsedAt", "t3"}}).ok);
  EXPECT_EQ(parsed_at("attachments", a_old), "t3");
  EXPECT_TRUE(invoke(app, "mark_attachment_parsed", {{"id", 12345}, {"parsedAt", "t"}}).value.is_null());
  EXPECT_EQ(count(), 1);
}

TEST_F(ParsingMarksTest, AFailingStampChangesNoRowOfTheList) {
  auto e1 = entry("备注"), e2 = entry("通话");
  auto c = account.connect();
  ASSERT_TRUE(c.execute("CREATE TRIGGER block_second BEFORE UPDATE OF parsed_at ON activity_logs WHEN OLD.id = " +
                        std::to_string(e2) + " BEGIN SELECT RAISE(ABORT, 'blocked'); END"));
  auto r = invoke(app, "mark_activity_logs_parsed_batch", {{"ids", {e1, e2}}, {"parsedAt", "t"}});
  EXPECT_EQ(r.value, (json{{"error", "DATABASE_ERROR"}, {"message", "数据库错误: blocked"}}));
  EXPECT_EQ(parsed_at("activity_logs", e1), std::nullopt);
}

TEST_F(ParsingMarksTest, MarkAllStampsBothTablesWithOneLocalTimeWithinItsLimit) {
  auto e = entry("备注");
  auto a = attachment();
  std::vector<std::int64_t> logs(300, e), atts(200, a);
  ASSERT_TRUE(invoke(app, "mark_all_parsed_batch", {{"activityLogIds", logs}, {"attachmentIds", atts}}).ok);
  auto t = parsed_at("activity_logs", e);
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::regex_match(*t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(parsed_at("attachments", a), t);
  EXPECT_TRUE(invoke(app, "get_unparsed_activity_logs", {{"entityType", "member"}, {"entityId", 7}}).value.empty());

  auto e2 = entry("备注");
  atts.push_back(a);
  auto over = invoke(app, "mark_all_parsed_batch", {{"activityLogIds", std::vector<std::int64_t>(300, e2)},
                                                    {"attachmentIds", atts}});
  EXPECT_EQ(over.value, (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 批量标记数量不能超过 500 条"}}));
  EXPECT_EQ(parsed_at("activity_logs", e2), std::nullopt);

  // Only one list: only its table is touched.
  auto a2 = attachment();
  ASSERT_TRUE(invoke(app, "mark_all_parsed_batch", {{"activityLogIds", json::array()}, {"attachmentIds", {a2}}}).ok);
  EXPECT_TRUE(parsed_at("attachments", a2));
  EXPECT_EQ(parsed_at("activity_logs", e2), std::nullopt);
}

TEST_F(ParsingMarksTest, MarkAllRollsBackWhenTheSecondTableFails) {
  auto e = entry("备注");
  auto a = attachment();
  auto c = account.connect();
  ASSERT_TRUE(c.exec("CREATE TRIGGER block_mark BEFORE UPDATE OF parsed_at ON attachments "
                     "BEGIN SELECT RAISE(ABORT, 'blocked'); END"));
  auto r = invoke(app, "mark_all_parsed_batch", {{"activityLogIds", {e}}, {"attachmentIds", {a}}});
  EXPECT_EQ(r.value, (json{{"error", "DATABASE_ERROR"}, {"message", "数据库错误: blocked"}}));
  EXPECT_EQ(parsed_at("activity_logs", e), std::nullopt);
}

TEST(ParsingMarksBeforeLogin, EmptyStampsAnswerAndTheRestNeedTheDatabase) {
  test::TestApp app;
  EXPECT_TRUE(invoke(app, "mark_all_parsed_batch", {{"activityLogIds", json::array()}, {"attachmentIds", json::array()}})
                  .value.is_null());
  EXPECT_TRUE(invoke(app, "mark_attachments_parsed_batch", {{"ids", json::array()}, {"parsedAt", "x"}}).ok);
  EXPECT_TRUE(invoke(app, "mark_activity_logs_parsed_batch", {{"ids", json::array()}, {"parsedAt", "x"}}).ok);
  EXPECT_EQ(invoke(app, "count_unparsed_items", {{"entityType", "member"}, {"entityId", 1}}).value, kNoDatabase);
  EXPECT_EQ(invoke(app, "mark_activity_log_parsed", {{"id", 1}, {"parsedAt", "x"}}).value, kNoDatabase);
  EXPECT_EQ(invoke(app, "mark_all_parsed_batch", {{"activityLogIds", {1}}, {"attachmentIds", json::array()}}).value,
            kNoDatabase);
  // A missing required argument is the dispatcher's text.
  EXPECT_TRUE(invoke(app, "mark_attachment_parsed", {{"id", 1}}).value.is_string());
}

}  // namespace
}  // namespace corvalen
