/*
 * Drives the local file commands against a real temporary folder and compares each JSON reply with
 * what is then on disk. The fixture points XDG_DATA_HOME at that folder before the app is built,
 * so stored files land in a known uploads folder. Reading, sizing, writing and copying go through
 * invoke, while the clean-up task is called directly on the data folder. The last test needs no
 * fixture, since it checks name and path helpers on plain strings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "commands/files/file_names.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::invoke;

// Builds the whole reply, so comparing with it pins the error code and the full message, and an
// extra key would fail too.
json unknown(const std::string& m) { return {{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + m}}; }
std::string b64(const std::string& s) { return crypto::base64_encode(crypto::as_bytes(s)); }

// The order of the members matters: the folder must exist before its path goes into the variable,
// and the variable must be set before the app starts. Destruction runs in reverse, so the app goes
// first. The two paths are only computed here, and no folder is created for them.
class LocalFilesTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  test::TestApp app;
  fs::path data = home.path() / "com.vantlor.engine";
  fs::path uploads = data / "uploads";
};

TEST_F(LocalFilesTest, ReadsAndSizesAnyFileWithinTheLimit) {
  auto empty = home.path() / "empty";
  test::write_file(empty, "");
  EXPECT_EQ(invoke(app, "read_file_as_base64", {{"path", empty.string()}}).value, "");
  EXPECT_EQ(invoke(app, "get_file_size", {{"path", empty.string()}}).value, 0);

  auto small = home.path() / "s.txt";
  test::write_file(small, "hello");
  // Five bytes make one full group of three and one of two, hence eight characters with a single
  // "=" at the end.
  EXPECT_EQ(invoke(app, "read_file_as_base64", {{"path", small.string()}}).value, "aGVsbG8=");
  EXPECT_EQ(invoke(app, "get_file_size", {{"path", small.string()}}).value, 5);

  auto limit = home.path() / "limit";
  test::write_file(limit, "");
  // Resizing reaches the exact size without writing the content. The limit is inclusive: 10 * 1024
  // * 1024 = 10485760 bytes pass, and one byte more is refused.
  fs::resize_file(limit, 10'485'760);
  EXPECT_TRUE(invoke(app, "read_file_as_base64", {{"path", limit.string()}}).ok);
  fs::resize_file(limit, 10'485'761);
  EXPECT_EQ(invoke(app, "read_file_as_base64", {{"path", limit.string()}}).value,
            unknown("文件过大: 10485761 字节 (最大 10485760 字节)"));

  auto missing = (home.path() / "missing").string();
  auto r = invoke(app, "read_file_as_base64", {{"path", missing}});
  EXPECT_EQ(r.value["error"], "IO_ERROR");
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("IO 错误: 获取文件信息失败: "));
  auto s = invoke(app, "get_file_size", {{"path", missing}});
  EXPECT_TRUE(s.value["message"].get<std::string>().starts_with("IO 错误: 无法读取文件信息: "));
  // A folder is no regular file: refused before anything is read.
  auto dir = invoke(app, "read_file_as_base64", {{"path", home.path().string()}});
  EXPECT_EQ(dir.value["message"], "IO 错误: 读取文件失败: 不是普通文件（文件夹）") << dir.value;
}

TEST_F(LocalFilesTest, TempFileNamesAreAUuidAndACheckedSuffix) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    const char* extension;
    const char* suffix;  // null: refused with `message`
    std::string message;
  };
  // Leading dots are dropped and letters lowered, so "..png" gives ".png", but a dot further in is
  // refused. Sixteen letters pass and seventeen are too long. The last case is 18 bytes after its
  // dot in UTF-8, yet it is reported as illegal, not as too long. Messages quote the extension as
  // it was given, dots included.
  const Case cases[] = {
      {"", "", ""},
      {".PNG", ".png", ""},
      {"..png", ".png", ""},
      {"mp4", ".mp4", ""},
      {"abcdefghijklmnop", ".abcdefghijklmnop", ""},
      {"tar.gz", nullptr, "非法扩展名: tar.gz"},
      {"ÄBC", nullptr, "非法扩展名: ÄBC"},
      {"png\r\n", nullptr, "非法扩展名: png\r\n"},
      {"png\t", nullptr, "非法扩展名: png\t"},
      {"png\u202e", nullptr, "非法扩展名: png\u202e"},
      {"png txt", nullptr, "非法扩展名: png txt"},
      {".", nullptr, "非法扩展名: ."},
      {"...", nullptr, "非法扩展名: ..."},
      {"a..b", nullptr, "非法扩展名: a..b"},
      {"x/y", nullptr, "非法扩展名: x/y"},
      {"x\\y", nullptr, "非法扩展名: x\\y"},
      {"abcdefghijklmnopq", nullptr, "扩展名过长: abcdefghijklmnopq"},
      {".六个汉字六个", nullptr, "非法扩展名: .六个汉字六个"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, "write_temp_file", {{"data", b64("abc")}, {"extension", c.extension}});
    if (!c.suffix) {
      EXPECT_EQ(r.value, unknown(c.message)) << c.extension;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.extension << r.value;
    fs::path p = r.value.get<std::string>();
    // The reply holds the resolved path, so the expected folder is resolved as well. fs::canonical
    // throws for a missing folder, which means the command must have created uploads by now.
    EXPECT_EQ(p.parent_path(), fs::canonical(uploads));
    // The dot of the suffix is escaped before it joins the pattern, ".png" becoming "\.png";
    // otherwise it would match any character.
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(uuid + std::regex_replace(c.suffix, std::regex(R"(\.)"), R"(\.)"))))
        << p;
    EXPECT_EQ(test::read_file(p), "abc");
  }

  // The data is judged first: bad data with a bad extension reports the data.
  for (const char* bad : {"YWJj\n", "YWJ", "data:text/plain;base64,YWJj", "YWJ="}) {
    // Decoding is strict about line breaks, padding and prefixes. "YWJ=" has the right length, but
    // J is 001001 and its last two bits, which belong to no byte, must be zero; "YWI=" would be
    // the valid form. The extension "/" would be refused on its own.
    auto r = invoke(app, "write_temp_file", {{"data", bad}, {"extension", "/"}});
    EXPECT_EQ(r.value["error"], "UNKNOWN_ERROR") << bad;
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("错误: Base64 解码失败: ")) << bad << r.value;
  }
  auto empty = invoke(app, "write_temp_file", {{"data", ""}, {"extension", "bin"}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(fs::file_size(empty.value.get<std::string>()), 0u);
  auto again = invoke(app, "write_temp_file", {{"data", ""}, {"extension", "bin"}});
  EXPECT_NE(again.value, empty.value);

  // The limit counts decoded bytes: the Base64 text is 13981016 characters long, while the message
  // names 10485761.
  std::string big(10'485'761, 'x');
  EXPECT_EQ(invoke(app, "write_temp_file", {{"data", b64(big)}, {"extension", "bin"}}).value,
            unknown("文件过大: 10485761 字节 (最大 10485760 字节)"));
}

TEST_F(LocalFilesTest, SaveUploadFileCopiesUnderANewName) {
  struct Case {
    const char* name;
    const char* suffix;
  };
  // Only the last extension is kept, in lower case, and a name whose only dot comes first has
  // none. Each file holds its own name as content, so a mixed-up copy would show.
  for (const Case& c : {Case{"photo.JPG", ".jpg"}, Case{"README", ""}, Case{"archive.tar.gz", ".gz"}, Case{".env", ""}}) {
    auto src = home.path() / c.name;
    test::write_file(src, c.name);
    auto r = invoke(app, "save_upload_file", {{"filePath", src.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    fs::path p = r.value.get<std::string>();
    EXPECT_EQ(p.parent_path(), uploads);
    // A UUID takes 36 characters, 32 digits and 4 hyphens, so the copy of photo.JPG has a name of
    // 40.
    EXPECT_EQ(p.filename().string().size(), 36 + std::string(c.suffix).size()) << p;
    EXPECT_TRUE(p.filename().string().ends_with(c.suffix));
    EXPECT_EQ(test::read_file(p), c.name);
    // A file already in the folder is copied again.
    auto copy = invoke(app, "save_upload_file", {{"filePath", p.string()}});
    ASSERT_TRUE(copy.ok);
    EXPECT_NE(copy.value, r.value);
  }
  auto r = invoke(app, "save_upload_file", {{"filePath", (home.path() / "absent").string()}});
  EXPECT_EQ(r.value["error"], "IO_ERROR");
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("IO 错误: 文件复制失败: "));
}

TEST_F(LocalFilesTest, CleanupRemovesOnlyOldRegularFilesAtTheTopLevel) {
  fs::create_directories(uploads / "sub");
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
  auto young = uploads / "young.bin", old1 = uploads / "old1.bin", old2 = uploads / "old2.bin",
       nested = uploads / "sub" / "old.bin", future = uploads / "future.bin";
  for (const auto& p : {young, old1, old2, nested, future}) test::write_file(p, "x");
  // Times are set after all the files are written, because writing would make them new again. The
  // same holds for the folder "sub", whose own time changes when a file is created in it.
  for (const auto& p : {old1, old2, nested}) fs::last_write_time(p, old_time);
  fs::last_write_time(uploads / "sub", old_time);
  // A time ahead of the clock gives a negative age, which must not pass for an old one.
  fs::last_write_time(future, fs::file_time_type::clock::now() + std::chrono::hours(48));
  // A link to an old file outside is left alone, and so is its target.
  auto outside = home.path() / "outside.bin";
  test::write_file(outside, "x");
  fs::last_write_time(outside, old_time);
  // The link itself is new and only its target is 25 hours old, so a check that followed links
  // would take it for an old regular file.
  fs::create_symlink(outside, uploads / "link.bin");

  {
    log::Capture capture;
    temp_file_cleanup_task(data);
    EXPECT_TRUE(capture.contains("[临时文件清理] 删除 2 个超过 24 小时的临时文件"));
  }
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  for (const auto& p : {young, nested, future, outside}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(uploads / "link.bin"));

  // With nothing left to delete the task stays silent, so a quiet run adds no line to the log. A
  // missing folder is then tolerated and not created.
  log::Capture second;
  temp_file_cleanup_task(data);
  EXPECT_TRUE(second.lines().empty());
  temp_file_cleanup_task(home.path() / "no-such-folder");
  EXPECT_FALSE(fs::exists(home.path() / "no-such-folder"));
}

TEST(FileNames, ComponentsExtensionsAndResolution) {
  EXPECT_EQ(files::dotted_extension("/a/Report.PDF"), ".pdf");
  EXPECT_EQ(files::dotted_extension("/a/notes"), "");
  EXPECT_EQ(files::dotted_extension("/a/.bashrc"), "");
  EXPECT_EQ(files::dotted_extension("x.tar.gz"), ".gz");
  EXPECT_EQ(files::dotted_extension("a/b.c/.."), "");
  EXPECT_EQ(files::final_component("/a/b/"), "b");
  EXPECT_EQ(files::final_component("/a/b/."), "b");
  // A trailing slash or "." is skipped to reach the name before it, but ".." names nothing by
  // itself and gives no component.
  EXPECT_EQ(files::final_component("/a/.."), std::nullopt);
  EXPECT_EQ(files::final_component("/"), std::nullopt);
  EXPECT_EQ(files::final_component(""), std::nullopt);
  // The flag makes the backslash a separator as well, for paths written the Windows way.
  EXPECT_EQ(files::final_component("C:\\pics\\a.png", true), "a.png");
  EXPECT_EQ(files::extension_of_name("a."), "");
  EXPECT_EQ(files::stem_of_name("a.b.c"), "a.b");

  fs::path base = "/data";
  EXPECT_EQ(*files::resolve_inside(base, "attachments/x.pdf"), "/data/attachments/x.pdf");
  // "a/.." never leaves the base but ends at the base itself, which is refused like an empty path.
  // "a/../../x" starts inside and climbs out.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/.."}) {
    auto r = files::resolve_inside(base, bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_NE(files::resolve_inside(base, "../x").error().find("路径越界"), std::string::npos);
  // With no value as the first argument, an absolute path is answered false and a relative one
  // true. Blank text is false, and the ideographic space U+3000 counts as blank.
  EXPECT_FALSE(attachment_file_exists(std::nullopt, "/etc/hostname"));
  EXPECT_TRUE(attachment_file_exists(std::nullopt, " relative.pdf "));
  EXPECT_FALSE(attachment_file_exists(std::nullopt, " \u3000"));
}

}  // namespace
}  // namespace corvalen
