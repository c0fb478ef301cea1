/*
 * Checks that file access is confined to given folders by where a path really leads, not by how it
 * is spelled. The first test asks resolve_in_scope about paths against an explicit folder list;
 * the second reads through read_scoped_file, whose folder comes from XDG_DATA_HOME.
 */
#include <gtest/gtest.h>

#include "platform/file_scope.hpp"
#include "support/test_support.hpp"

namespace corvalen::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileScope, OnlyPathsThatResolveInsideAFolderAreReached) {
  test::TempDir root;
  auto data = root.path() / "com.vantlor.engine";
  fs::create_directories(data / "attachments");
  fs::create_directories(root.path() / "com.vantlor.engine-other");
  fs::create_directories(root.path() / "secrets");
  test::write_file(data / "attachments" / "a.png", "png");
  test::write_file(root.path() / "secrets" / "key", "k");
  // The link lies inside the folder but leads out of it, so a check of the path's text alone would
  // accept "link-out/key".
  fs::create_symlink(root.path() / "secrets", data / "link-out");
  std::vector<fs::path> folders{data};

  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {data / "attachments" / "a.png", true},
      {data / "attachments" / "missing.png", true},  // reading it fails later, not the scope
      {data / "attachments" / ".." / ".." / "secrets" / "key", false},
      {data / "link-out" / "key", false},
      {root.path() / "com.vantlor.engine-other" / "x", false},  // a name that only starts the same
      {root.path() / "secrets" / "key", false},
      {"attachments/a.png", false},  // relative
  };
  // Only acceptance is compared, so a file that does not exist can still count as inside.
  for (const auto& c : cases) EXPECT_EQ(resolve_in_scope(c.path, folders).has_value(), c.inside) << c.path;
}

TEST(FileScope, ReadsFilesOfTheDataFolderAndRefusesOthers) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  auto data = home.path() / "com.vantlor.engine";
  fs::create_directories(data / "avatars");
  // The length is given because the data holds a zero byte: without it the string would end after
  // three bytes instead of eight.
  test::write_file(data / "avatars" / "1.jpg", std::string("\xFF\xD8\xFF\x00jpeg", 8));
  test::write_file(home.path() / "outside.txt", "no");

  auto bytes = read_scoped_file(data / "avatars" / "1.jpg");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, std::string("\xFF\xD8\xFF\x00jpeg", 8));
  EXPECT_FALSE(read_scoped_file(home.path() / "outside.txt"));
  EXPECT_FALSE(read_scoped_file(data / "avatars" / "none.jpg"));
}

}  // namespace
}  // namespace corvalen::platform
