/*
 * Writes activity entries with one command and reads them back as an entity's timeline with
 * another, both called by name with JSON arguments as test::invoke takes them. Rows that the
 * writing command is not used for, such as matchmakers, attachments and entries received from a
 * peer, are inserted by SQL through the fixture's connection to the same database. The timeline is
 * then checked for its order, the actor's shown name, the attachments and the metadata.
 */
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class TimelineTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb db{app, 3};
  db::Connection conn = db.connect();

  // Returns the new entry's id. A failure is recorded with EXPECT because the ASSERT macros cannot
  // be used in a function that returns a value.
  std::int64_t add(json args) {
    auto r = test::invoke(app, "add_activity_log", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.get<std::int64_t>();
  }
  json timeline(json args) {
    auto r = test::invoke(app, "get_entity_timeline", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
};

// A staff device knows its administrator only by the placeholder row of its first login: the
// entries the administrator wrote name the role, not "管理员_1"; a row with its real name keeps it.
TEST_F(TimelineTest, PlaceholderMatchmakerRowsAreNamedByTheirRole) {
  // A name counts as a placeholder only if it is the row's own role, an underscore and its own id.
  // Row 11 is called "管理员_1" but has another role and id, so its name is shown as it is; row 12
  // has only blanks and falls back to its role.
  ASSERT_TRUE(conn.exec("INSERT INTO matchmakers (id, name, role, status) VALUES (1, '管理员_1', '管理员', '已离职'), "
                        "(7, '红娘_7', '红娘', '在职'), (8, '李红娘', '红娘', '在职'), (11, '管理员_1', '红娘', '在职'), "
                        "(12, '  ', '红娘', '在职')"));
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "管理员"}, {7, "红娘"}, {8, "李红娘"}, {11, "管理员_1"}, {12, "红娘"}};
  for (const auto& [actor, _] : cases) {
    add({{"entityType", "member"}, {"entityId", 6}, {"actionType", "添加记录"}, {"content", std::to_string(actor)},
         {"actorId", actor}});
  }
  auto t = timeline({{"entityType", "member"}, {"entityId", 6}});
  ASSERT_EQ(t.size(), std::size(cases));
  for (const auto& e : t) {
    // Entries come back newest first, not in the order of the cases, so each one is matched by its
    // actor id. The size check above ensures that none is missing.
    for (const auto& [actor, shown] : cases) {
      if (e["actorId"] == actor) {
        EXPECT_EQ(e["actorName"], shown) << actor;
      }
    }
  }
}

TEST_F(TimelineTest, EntriesComeBackNewestFirstWithActorAndAttachments) {
  // Only matchmaker 9 exists. The second entry's actor, 404, has no row, so the timeline keeps the
  // id and gives null as the name.
  ASSERT_TRUE(conn.exec("INSERT INTO matchmakers (id, name, role, status) VALUES (9, '王红娘', '红娘', '在职')"));
  auto first = add({{"entityType", "member"}, {"entityId", 5}, {"actionType", "添加记录"}, {"content", "见面"},
                    {"actorId", 9}});
  auto second = add({{"entityType", "member"}, {"entityId", 5}, {"actionType", "资料编辑"}, {"actorId", 404},
                     {"parsedAt", "2026-12-01 10:00:00"}});
  ASSERT_TRUE(conn.exec("UPDATE activity_logs SET created_at = '2026-12-01 10:00:00'"));  // same second
  // Both attachments belong to the first entry: one with a relative path to the file created
  // below, the other with a path of only blanks and no MIME type.
  ASSERT_TRUE(conn.execute("INSERT INTO attachments (entity_type, entity_id, activity_log_id, file_name, file_path, file_type, "
                           "file_size, mime_type) VALUES ('member', 5, ?, 'a.png', 'attachments/a.png', 'image', 10, 'image/png'), "
                           "('member', 5, ?, 'b.png', '  ', 'image', 3, NULL)",
                           first, first));
  // The stored path is resolved against the account's data folder, so the file has to be written
  // there for fileExists to be true.
  test::write_file(db.data_dir() / "attachments" / "a.png", "x");

  auto t = timeline({{"entityType", "member"}, {"entityId", 5}});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["id"], second);  // same created_at: higher id first
  EXPECT_EQ(t[0]["actorName"], nullptr);
  EXPECT_EQ(t[0]["actorId"], 404);
  EXPECT_EQ(t[0]["metadata"], "{}");
  EXPECT_EQ(t[0]["attachments"], json::array());
  EXPECT_EQ(t[1]["actorName"], "王红娘");
  ASSERT_EQ(t[1]["attachments"].size(), 2u);
  EXPECT_EQ(t[1]["attachments"][0]["fileExists"], true);
  EXPECT_EQ(t[1]["attachments"][1]["fileExists"], false);  // blank path
  // The raw text is needed to check the order of members, because nlohmann::json sorts object keys
  // once the text is parsed.
  auto wire = test::invoke(app, "get_entity_timeline", {{"entityType", "member"}, {"entityId", 5}}).wire;
  EXPECT_EQ(wire.rfind("[{\"id\":", 0), 0u) << wire;  // members in their declared order
  EXPECT_NE(wire.find("\"createdAt\":\"2026-12-01 10:00:00\",\"metadata\":\"{}\",\"attachments\":[]"),
            std::string::npos) << wire;
  EXPECT_EQ(conn.query_text("SELECT parsed_at FROM activity_logs WHERE id = ?", second)->value_or(""),
            "2026-12-01 10:00:00");

  // The limit counts rows, not entries.
  auto limited = timeline({{"entityType", "member"}, {"entityId", 5}, {"limit", 2}});
  // Joined with its attachments, the timeline has three rows: one for the second entry and two for
  // the first. A limit of 2 cuts off the last, so both entries appear but the first keeps just one
  // attachment.
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[1]["attachments"].size(), 1u);
}

TEST_F(TimelineTest, ReceivedEntriesKeepOnlyTheSharedMetadata) {
  // The rows are inserted in one statement and come back newest first, so t[3] is the first one
  // listed here and t[0] the last.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, metadata, origin) VALUES "
      "('work_order', 1, 'x', '{\"workOrderId\":4,\"workOrderUid\":\"u-1\"}', 'peer'),"
      "('work_order', 1, 'x', '[1,2]', 'Local'),"
      "('work_order', 1, 'x', 'not json', 'local'),"
      "('work_order', 1, 'x', NULL, 'peer')"));
  auto t = timeline({{"entityType", "work_order"}, {"entityId", 1}});
  ASSERT_EQ(t.size(), 4u);
  // The numeric work order id is dropped and the uid stays, since a row id from a peer's database
  // does not identify the same row in this one.
  EXPECT_EQ(t[3]["metadata"], "{\"workOrderUid\":\"u-1\"}");
  EXPECT_EQ(t[2]["metadata"], "{}");        // "Local" is not local
  EXPECT_EQ(t[1]["metadata"], "not json");  // local entries pass unchanged
  // A NULL stays null even for a received entry; it is not turned into an empty object.
  EXPECT_EQ(t[0]["metadata"], nullptr);
}

TEST_F(TimelineTest, RefusesBeforeLoginAndBadArguments) {
  // This app has no account database, unlike the fixture's, so the command meets the state before
  // any login.
  test::TestApp fresh;
  auto r = test::invoke(fresh, "get_entity_timeline", {{"entityType", "member"}, {"entityId", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "配置错误: 数据库未初始化，请先登录");
  auto bad = test::invoke(app, "add_activity_log", {{"entityType", "member"}, {"entityId", "x"}, {"actionType", "a"}});
  EXPECT_FALSE(bad.ok);
  // An argument of the wrong type is answered with a bare string, whereas the error of the command
  // above is an object with a message.
  EXPECT_TRUE(bad.value.is_string());
}

}  // namespace
}  // namespace corvalen
