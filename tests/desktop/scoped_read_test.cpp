// Reading a file for the page: only regular files inside the scope folders, and every other thing
// at a path (a folder, a pipe) is a refusal with its text, never a read that hangs or throws.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/file_scope.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

TEST(ScopedRead, ReadsRegularFilesInsideTheDataFolderAndRefusesEverythingElse) {
  test::TempDir home;
  test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
  auto data = home.path() / "data" / "com.vantlor.engine";
  std::filesystem::create_directories(data / "attachments" / "thumbnails");
  test::write_file(data / "attachments" / "a.txt", "abc");
  test::write_file(home.path() / "outside.txt", "secret");
  std::filesystem::create_directory_symlink(home.path(), data / "attachments" / "way-out");
  ASSERT_EQ(::mkfifo((data / "attachments" / "pipe").c_str(), 0600), 0);

  auto inside = platform::read_scoped_file(data / "attachments" / "a.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, "abc");

  struct Refused {
    std::filesystem::path path;
    std::string text;
  };
  const Refused refused[] = {
      {data / "attachments" / "thumbnails",
       "无法读取文件: " + (data / "attachments" / "thumbnails").string() + ": 不是普通文件（文件夹）"},
      {data / "attachments" / "pipe", "无法读取文件: " + (data / "attachments" / "pipe").string() + ": 不是普通文件（管道）"},
      {data / "attachments" / "way-out" / "outside.txt",
       "forbidden path: " + (data / "attachments" / "way-out" / "outside.txt").string()},
      {data / ".." / "outside.txt", "forbidden path: " + (data / ".." / "outside.txt").string()},
      {"attachments/a.txt", "路径不是绝对路径: attachments/a.txt"},
  };
  for (const auto& r : refused) {
    auto read = platform::read_scoped_file(r.path);
    ASSERT_FALSE(read) << r.path;
    EXPECT_EQ(read.error(), r.text);
  }
}

}  // namespace
}  // namespace corvalen
