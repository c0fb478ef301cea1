// Reading a file for the page: only regular files inside the scope folders, and every other thing
// at a path (a folder, a pipe) is a refusal with its text, never a read that hangs or throws; what
// is read is what was checked, even while a folder on the way is being swapped for a link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/file_scope.hpp"
#include "support/path_exchange.hpp"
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

// A thread keeps exchanging a folder under the attachments with a link to a decoy folder outside
// the scope while reads run: every read is the real file or a refusal, never the decoy.
TEST(ScopedRead, AFolderSwappedForALinkNeverYieldsWhatTheLinkNames) {
  test::TempDir home;
  test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
  auto data = home.path() / "data" / "com.vantlor.engine";
  const auto member = data / "attachments" / "member" / "7";
  test::write_file(member / "photo.jpg", "REAL");
  test::write_file(home.path() / "decoy" / "photo.jpg", "DECOY");
  const auto link = data / "attachments" / "member" / "7-link";
  std::filesystem::create_directory_symlink(home.path() / "decoy", link);

  test::PathExchange exchange(member, link);
  constexpr int kReaders = 4, kReads = 1500;
  std::atomic<int> real{0}, refused{0}, decoy{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; !test::race_may_end(i, kReads, real, refused, decoy); ++i) {
        auto read = platform::read_scoped_file(member / "photo.jpg");
        if (!read) ++refused;
        else if (*read == "REAL") ++real;
        else ++decoy;
      }
    });
  }
  for (auto& t : readers) t.join();
  const long swaps = exchange.swaps();

  EXPECT_EQ(decoy.load(), 0);
  // Both states were seen, so the swap ran under the reads.
  EXPECT_GT(real.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(swaps, 0);
}

}  // namespace
}  // namespace corvalen
