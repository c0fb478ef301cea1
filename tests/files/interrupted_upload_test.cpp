// An attachment whose row was committed keeps its file: a process killed between the commit and
// the moves out of the incoming folder has them finished at the account's next login, and the
// same content chosen again for a row whose file is gone puts the file back.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "commands/attachments/upload.hpp"
#include "db/sqlite.hpp"
#include "domain/pool.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/pictures.hpp"
#include "support/served_device.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PictureKind;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InterruptedUpload, AKillBetweenTheCommitAndTheMovesLeavesTheFilesInPlaceAfterTheNextStart) {
  test::CloudStandIn cloud;
  const auto tenant = cloud.create_tenant("王老板");
  test::TempDir sources;
  const fs::path picture = sources.path() / "合影.png";
  const std::string bytes = test::picture_bytes(PictureKind::Png, 40, 30);
  test::write_file(picture, bytes);

  std::optional<test::ServedDevice> device;
  {
    test::ScopedEnv crash("CORVALEN_CRASH_POINT", "attachment_committed");
    device.emplace(cloud);
  }
  device->login(tenant.admin);
  const json member = device->ipc(
      "add_member", {{"data", {{"name", "赵女士"}, {"gender", "female"}, {"matchmakerId", tenant.admin.matcher_db_id}}}});
  ASSERT_TRUE(member.is_number_integer()) << member;
  const json params = {{"entityType", "member"}, {"entityId", member}, {"filePath", picture.string()}};
  EXPECT_FALSE(device->try_ipc("upload_attachment", {{"params", params}})) << "the process died at the crash point";
  ASSERT_EQ(device->process().wait(), 128 + SIGKILL);

  // What the kill left: the committed row, its copy and thumbnail still in the incoming folder.
  const fs::path data = device->data_dir();
  const fs::path db_file = user_db_path(data, tenant.admin.matcher_db_id);
  const fs::path incoming = incoming_folder(data, db_file);
  std::string file_path;
  std::string thumbnail_path;
  {
    auto c = db::Connection::open(db_file);
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT file_path, thumbnail_path FROM attachments");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step()) << "the row was committed";
    file_path = st->get_text(0);
    thumbnail_path = st->get_text(1);
  }
  ASSERT_EQ(names_in(incoming).size(), 2u);
  ASSERT_FALSE(fs::exists(data / file_path));
  ASSERT_FALSE(fs::exists(data / thumbnail_path));
  // Beside them, a copy of an ended upload that never reached its commit, which has no row.
  const fs::path uncommitted = incoming / ".合同_1_00000000.pdf.2147483646-1.tmp";
  test::write_file(uncommitted, "half a file");

  device->kill_and_restart();
  // The start alone cannot read the account's rows: its folder waits for the login.
  EXPECT_EQ(names_in(incoming).size(), 3u);
  device->login(tenant.admin);
  EXPECT_EQ(test::read_file(data / file_path), bytes);
  EXPECT_TRUE(fs::is_regular_file(data / thumbnail_path));
  EXPECT_EQ(names_in(incoming), std::vector<std::string>{}) << "the uncommitted copy went";

  const json listed = device->ipc("list_client_attachments", {{"entityType", "member"}, {"entityId", member}});
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["availability"], "local");
  EXPECT_EQ(listed[0]["filePath"], file_path);
  EXPECT_EQ(listed[0]["thumbnailPath"], thumbnail_path);
}

class RestoredFileTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};
  test::TempDir sources;

  fs::path source(const std::string& name, const std::string& bytes) {
    auto p = sources.path() / name;
    test::write_file(p, bytes);
    return p;
  }
  test::IpcReply upload(const fs::path& file) {
    return test::invoke(app, "upload_attachment",
                        {{"params", {{"entityType", "member"}, {"entityId", 5}, {"filePath", file.string()}}}});
  }
  fs::path data(const json& relative) const { return account.data_dir() / relative.get<std::string>(); }
};

// The same bytes chosen again for a row whose file (and thumbnail) is gone: the first row, with
// its files back under its own paths; a row whose file is there is answered as it stands.
TEST_F(RestoredFileTest, TheSameFileChosenForARowWithoutItsFileRestoresIt) {
  const std::string bytes = test::picture_bytes(PictureKind::Png, 40, 30);
  auto first = upload(source("合影.png", bytes));
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(first.value["thumbnailPath"].is_string());
  const auto thumbnail_bytes = test::read_file(data(first.value["thumbnailPath"]));
  fs::remove(data(first.value["filePath"]));
  fs::remove(data(first.value["thumbnailPath"]));

  auto listed = test::invoke(app, "list_client_attachments", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value[0]["unavailableReason"], "local_file_missing");

  auto again = upload(source("另存的合影.png", bytes));
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["id"], first.value["id"]);
  EXPECT_EQ(again.value["filePath"], first.value["filePath"]);
  EXPECT_EQ(test::read_file(data(first.value["filePath"])), bytes);
  EXPECT_EQ(test::read_file(data(first.value["thumbnailPath"])), thumbnail_bytes);
  listed = test::invoke(app, "list_client_attachments", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["availability"], "local");
  EXPECT_EQ(names_in(incoming_folder(account.data_dir(), account.file())), std::vector<std::string>{});

  // With the file in place the row is answered as it is and nothing is written.
  const auto before = fs::last_write_time(data(first.value["filePath"]));
  auto third = upload(source("第三次.png", bytes));
  ASSERT_TRUE(third.ok) << third.value;
  EXPECT_EQ(third.value["id"], first.value["id"]);
  EXPECT_EQ(fs::last_write_time(data(first.value["filePath"])), before);
}

}  // namespace
}  // namespace corvalen
