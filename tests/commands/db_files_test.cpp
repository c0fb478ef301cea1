/*
 * Checks the two commands that deal with the account database as files: `get_db_path`, which only
 * works out a path, and `reset_database`, which closes the open pool and deletes what lies in
 * `pb_data`. The reset tests log in through a cloud session first, because the role decides
 * whether the reset may run. They then look at the pool, the folder on disk and the captured log.
 */
#include <gtest/gtest.h>

#include "commands/db_lifecycle/db_files.hpp"
#include "domain/pool.hpp"
#include "keys/sealed_file.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

TEST(DbPath, NamesTheFileOrTheFolderWithoutAnyLogin) {
  test::IsolatedHome home;
  test::TestApp app;
  auto file = invoke(app, "get_db_path", {{"matchmakerId", 42}});
  ASSERT_TRUE(file.ok) << file.value;
  EXPECT_EQ(file.value, (home.app_data_dir() / "pb_data" / "matchmaker_42.db").string());
  // A missing id and a null one mean the same: the folder is answered instead of a file.
  for (const json& args : {json::object(), json{{"matchmakerId", nullptr}}}) {
    auto folder = invoke(app, "get_db_path", args);
    ASSERT_TRUE(folder.ok);
    EXPECT_EQ(folder.value, (home.app_data_dir() / "pb_data").string());
  }
  // Asking for the path must not create anything on disk.
  EXPECT_FALSE(std::filesystem::exists(home.app_data_dir()));
}

class ResetDatabaseTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};
  test::CloudSession session;
  std::filesystem::path pb_data() const { return account.data_dir() / "pb_data"; }
};

TEST_F(ResetDatabaseTest, StaffIsRefusedAndTheDatabaseStaysOpen) {
  session.login(app, session.tenant.staff[0]);
  auto r = invoke(app, "reset_database");
  EXPECT_EQ(r.value, (json{{"error", "UNKNOWN_ERROR"},
                           {"message", "错误: 权限不足：操作 '重置数据库' 需要管理员权限，当前角色为 Staff"}}));
  EXPECT_TRUE(app.shared_pool->has_pool());
  EXPECT_TRUE(std::filesystem::exists(account.file()));
  // A command that reads the database still succeeds, so the refusal came before the pool was
  // touched.
  EXPECT_TRUE(invoke(app, "get_settings").ok);
}

TEST_F(ResetDatabaseTest, AdministratorClosesThePoolAndDeletesTheFolderFilesOnly) {
  session.login(app, session.tenant.admin);
  test::write_file(pb_data() / "matchmaker_7.db.enc", "sealed");
  std::filesystem::create_directories(pb_data() / "keep");
  test::write_file(pb_data() / "keep" / "inside.txt", "x");
  // The open database has a write-ahead log beside it. The check makes sure there is such a side
  // file for the reset to remove.
  ASSERT_TRUE(std::filesystem::exists(db_side_file(account.file(), "db-wal")));

  log::Capture capture;
  auto r = invoke(app, "reset_database");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_FALSE(app.shared_pool->has_pool());
  EXPECT_EQ(invoke(app, "get_unread_notifications", {{"matchmakerId", 1}}).value["message"],
            "配置错误: 数据库未初始化，请先登录");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(pb_data())) left.push_back(e.path().filename());
  // Only the subfolder remains, so the database, its side files and the sealed copy are gone, and
  // the deletion does not descend into folders.
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
  EXPECT_TRUE(std::filesystem::exists(pb_data() / "keep" / "inside.txt"));
  EXPECT_TRUE(capture.contains("[重置数据库] 已删除: " + (pb_data() / "matchmaker_7.db.enc").string()));
  EXPECT_TRUE(capture.contains("[重置数据库] 已删除: " + account.file().string()));

  // Again, with no pool and no folder: nothing to close, nothing to list.
  std::filesystem::remove_all(pb_data());
  log::Capture again;
  ASSERT_TRUE(invoke(app, "reset_database").ok);
  EXPECT_TRUE(again.contains("[INFO] [重置数据库] pb_data 目录不存在，跳过清理"));
}

}  // namespace
}  // namespace corvalen
