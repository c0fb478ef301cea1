/*
 * Drives the folder commands by name through invoke and compares their JSON answers, error code
 * and message included, with exact expected values. The fixture pairs an app with an account
 * database. Tests make folders through the commands but put members, timed links and a blocking
 * trigger in by SQL on a connection of their own, then read the effects back mostly through
 * list_folders and get_member_folders. GoogleTest builds a new fixture for each test, so ids and
 * rows are shared only within one test. The last test uses an app without an account database.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/pool.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

// The whole answer is compared with this, so a changed code or wording fails the tests as much as
// a missing error does.
const json kNoDatabase = {{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}};

// Builds the refusal expected when a command's own check fails; the prefix is added here, so
// callers pass only the bare reason.
json unknown(const std::string& m) { return {{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + m}}; }

// Counts copies of s, not bytes: repeat("客", 100) is 100 characters but 300 bytes in UTF-8. An n
// of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The order of the fields matters: account is constructed from app, so app has to be declared
// first, and it is destroyed last.
class FoldersTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};

  // Inserts by SQL, without going through a command. The row id must be read from the same
  // connection, since SQLite keeps the last insert id per connection.
  std::int64_t add_member(const std::string& name) {
    auto c = account.connect();
    EXPECT_TRUE(c.execute("INSERT INTO members (name) VALUES (?)", name));
    return c.last_insert_rowid();
  }
  // A null parent leaves parentId out of the arguments altogether. EXPECT does not stop the test,
  // so an error object, having no id, yields an empty string here.
  std::string create(const std::string& name, json parent = nullptr) {
    json args = {{"name", name}};
    if (!parent.is_null()) args["parentId"] = parent;
    auto r = invoke(app, "create_folder", args);
    EXPECT_TRUE(r.ok) << r.value;
    return r.value.value("id", "");
  }
  // Looks the folder up in the full list_folders answer. An id that is not listed gives JSON null,
  // which is how the delete test sees that a folder is gone.
  json folder(const std::string& id) {
    auto r = invoke(app, "list_folders");
    EXPECT_TRUE(r.ok) << r.value;
    for (const auto& f : r.value) {
      if (f["id"] == id) return f;
    }
    return nullptr;
  }
};

TEST_F(FoldersTest, NameRuleIsCheckedInOrderBeforeTheDatabase) {
  struct Case {
    std::string name;
    const char* message;  // null: accepted
  };
  // These strings must outlive the cases, which keep only pointers into them.
  const std::string len = "收藏夹名称长度须在 1-100 字符之间";
  const std::string prefix = "收藏夹名称不能以 __smart__ 开头";
  const std::string control = "收藏夹名称不能包含控制字符";
  // Length is counted in characters: 100 of 客 pass, 101 do not. Two cases fix the order of the
  // checks: "__smart__" plus 92 x is 9 + 92 = 101 characters and gets the length message, while
  // "__smart__\n" gets the prefix message, not the control one. The literals are split before "b"
  // because b is a hex digit and would otherwise join the escape. \xc2\x85 is U+0085, a control
  // character outside ASCII.
  const Case cases[] = {
      {repeat("客", 100), nullptr},
      {repeat("客", 101), len.c_str()},
      {"", len.c_str()},
      {"__smart__", prefix.c_str()},
      {"__smart__all", prefix.c_str()},
      {"__SMART__all", nullptr},
      {"_smart__x", nullptr},
      {"my__smart__", nullptr},
      {"a\tb", control.c_str()},
      {"a\nb", control.c_str()},
      {"a\x7f" "b", control.c_str()},
      {"a\xc2\x85" "b", control.c_str()},
      {"   ", nullptr},
      {"__smart__" + repeat("x", 92), len.c_str()},
      {"__smart__\n", prefix.c_str()},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, "create_folder", {{"name", c.name}});
    if (c.message) {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.value, unknown(c.message)) << c.name;
    } else {
      ASSERT_TRUE(r.ok) << c.name << " " << r.value;
      EXPECT_EQ(r.value["name"], c.name);
      EXPECT_EQ(r.value["count"], 0);
      EXPECT_TRUE(r.value["parentId"].is_null());
      EXPECT_EQ(r.value["id"].get<std::string>().size(), 36u);
    }
  }
  // Rename applies the same rule, even before login.
  app.shared_pool->take();
  EXPECT_EQ(invoke(app, "rename_folder", {{"id", "x"}, {"name", "__smart__x"}}).value, unknown(prefix));
  // A valid name gets past the rule, so now the missing database is what is reported.
  EXPECT_EQ(invoke(app, "rename_folder", {{"id", "x"}, {"name", "ok"}}).value, kNoDatabase);
  EXPECT_EQ(invoke(app, "create_folder", {{"name", "ok"}}).value, kNoDatabase);
}

TEST_F(FoldersTest, TreeCountsAndMembershipLinks) {
  auto parent = create("家人");
  auto child = create("子", parent);
  auto m1 = add_member("甲"), m2 = add_member("乙");

  // A parent that names no folder is refused by the foreign key; nothing is created.
  auto bad = invoke(app, "create_folder", {{"name", "孤儿"}, {"parentId", "no-such-folder"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["error"], "DATABASE_ERROR");
  EXPECT_EQ(invoke(app, "list_folders").value.size(), 2u);

  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m1}, {"folderId", child}}).ok);
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m1}, {"folderId", parent}}).ok);
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m1}, {"folderId", child}}).ok);  // second add: no-op
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m2}, {"folderId", child}}).ok);

  // Three adds succeeded for child, but m1's second made no new link, so the count is 2: m1 and
  // m2.
  EXPECT_EQ(folder(child), (json{{"id", child}, {"name", "子"}, {"count", 2}, {"parentId", parent}}));
  EXPECT_EQ(folder(parent)["count"], 1);  // members of subfolders do not count
  // Links of one second come in no fixed order.
  auto linked = invoke(app, "get_member_folders", {{"memberId", m1}}).value.get<std::vector<std::string>>();
  std::sort(linked.begin(), linked.end());
  auto expected = std::vector<std::string>{child, parent};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(linked, expected);
  EXPECT_EQ(invoke(app, "get_member_folders", {{"memberId", 999}}).value, json::array());

  // The folder check comes first, then the member check.
  EXPECT_EQ(invoke(app, "add_member_to_folder", {{"memberId", 999}, {"folderId", "nope"}}).value,
            unknown("收藏夹不存在"));
  // The same unknown member now meets an existing folder, so the second check is the one that
  // answers.
  EXPECT_EQ(invoke(app, "add_member_to_folder", {{"memberId", 999}, {"folderId", child}}).value, unknown("客户不存在"));

  ASSERT_TRUE(invoke(app, "remove_member_from_folder", {{"memberId", m1}, {"folderId", child}}).ok);
  // Removing a link that is already gone still succeeds, with null as its value.
  auto again = invoke(app, "remove_member_from_folder", {{"memberId", m1}, {"folderId", child}});
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
  EXPECT_EQ(invoke(app, "get_member_folders", {{"memberId", m1}}).value, (json{parent}));

  // The batch read: pairs per link, a duplicated id does not double them, unknown ids add nothing.
  auto batch = invoke(app, "list_member_folders_batch", {{"memberIds", {m1, m2, m2, 999}}});
  ASSERT_TRUE(batch.ok) << batch.value;
  // m1 has only its parent link left and m2 only its child link, so four requested ids give two
  // pairs.
  EXPECT_EQ(batch.value.size(), 2u);
  EXPECT_NE(std::find(batch.value.begin(), batch.value.end(), json{m1, parent}), batch.value.end());
  EXPECT_NE(std::find(batch.value.begin(), batch.value.end(), json{m2, child}), batch.value.end());

  // A wrongly typed argument is the dispatcher's refusal.
  auto typed = invoke(app, "get_member_folders", {{"memberId", "1"}});
  EXPECT_FALSE(typed.ok);
  // This refusal is a bare string, unlike the error objects the commands themselves return.
  EXPECT_TRUE(typed.value.is_string());
}

TEST_F(FoldersTest, ASecondAddKeepsTheFirstLinkTime) {
  auto first = create("一"), second = create("二");
  auto m = add_member("丁");
  auto c = account.connect();
  // The times are set a day apart so that the order is certain. If the second add renewed the
  // first link's time, first would move behind second in the answers below.
  ASSERT_TRUE(c.execute("INSERT INTO member_folders (member_id, folder_id, created_at) VALUES (?, ?, ?), (?, ?, ?)", m,
                        first, "2024-01-01 00:00:00", m, second, "2024-01-02 00:00:00"));
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m}, {"folderId", first}}).ok);
  EXPECT_EQ(invoke(app, "get_member_folders", {{"memberId", m}}).value, (json{first, second}));
  EXPECT_EQ(invoke(app, "list_member_folders_batch", {{"memberIds", {m}}}).value, (json{{m, first}, {m, second}}));
}

TEST_F(FoldersTest, RenameKeepsTheNameExactlyAndReportsAMissingFolder) {
  auto id = create("旧");
  ASSERT_TRUE(invoke(app, "rename_folder", {{"id", id}, {"name", "  新 "}}).ok);
  EXPECT_EQ(folder(id)["name"], "  新 ");
  EXPECT_TRUE(invoke(app, "rename_folder", {{"id", id}, {"name", "  新 "}}).ok);  // same name still counts
  EXPECT_EQ(invoke(app, "rename_folder", {{"id", "missing"}, {"name", "x"}}).value, unknown("收藏夹不存在"));
}

TEST_F(FoldersTest, DeleteLiftsChildrenDropsLinksAndChangesNothingWhenMissing) {
  auto top = create("顶");
  auto mid = create("中", top);
  auto leaf = create("叶", mid);
  auto other = create("别");
  auto m = add_member("丙");
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m}, {"folderId", mid}}).ok);
  ASSERT_TRUE(invoke(app, "add_member_to_folder", {{"memberId", m}, {"folderId", other}}).ok);

  ASSERT_TRUE(invoke(app, "delete_folder", {{"id", mid}}).ok);
  EXPECT_TRUE(folder(mid).is_null());
  // The parent becomes null; leaf does not move up to its grandparent, the folder held in the
  // variable top.
  EXPECT_EQ(folder(leaf)["parentId"], nullptr);  // direct child is lifted to the top
  EXPECT_EQ(folder(top)["parentId"], nullptr);
  EXPECT_EQ(invoke(app, "get_member_folders", {{"memberId", m}}).value, (json{other}));
  auto c = account.connect();
  // Only the link went with the folder; the member's own row stays.
  EXPECT_EQ(**c.query_int("SELECT COUNT(*) FROM members WHERE id = ?", m), 1);

  EXPECT_EQ(invoke(app, "delete_folder", {{"id", mid}}).value, unknown("收藏夹不存在"));
  // Four folders were created and one deleted; the repeated delete removed nothing more.
  EXPECT_EQ(invoke(app, "list_folders").value.size(), 3u);
}

TEST_F(FoldersTest, FailedDeleteLeavesTheChildrenUnderTheirParent) {
  auto parent = create("父");
  auto child = create("子", parent);
  // Make the delete itself fail after the children were re-parented in the same transaction.
  auto c = account.connect();
  // The trigger is stored in the database, so it also fires for the command's connection.
  // RAISE(ABORT) undoes only the failing statement and leaves earlier changes of the transaction
  // in place, so the child gets its parent back only if the command rolls back.
  ASSERT_TRUE(c.exec("CREATE TRIGGER block_folder_delete BEFORE DELETE ON folders "
                     "BEGIN SELECT RAISE(ABORT, 'folder delete blocked'); END"));
  auto r = invoke(app, "delete_folder", {{"id", parent}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, (json{{"error", "DATABASE_ERROR"}, {"message", "数据库错误: folder delete blocked"}}));
  EXPECT_EQ(folder(child)["parentId"], parent);
}

// An empty id list is answered before the database is asked for; the same command with one id,
// last in the list below, reports the missing database.
TEST(FoldersBeforeLogin, EmptyBatchAnswersWithoutADatabase) {
  test::TestApp app;
  EXPECT_EQ(invoke(app, "list_member_folders_batch", {{"memberIds", json::array()}}).value, json::array());
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"list_folders", json::object()},
           {"delete_folder", {{"id", "x"}}},
           {"add_member_to_folder", {{"memberId", 1}, {"folderId", "x"}}},
           {"get_member_folders", {{"memberId", 1}}},
           {"list_member_folders_batch", {{"memberIds", {1}}}}}) {
    EXPECT_EQ(invoke(app, cmd, args).value, kNoDatabase) << cmd;
  }
}

}  // namespace
}  // namespace corvalen
