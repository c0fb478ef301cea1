// Every command that reads a chosen path answers a hostile one with its error, reading at
// most its limit: a FIFO without a writer, a device that never ends, a folder, a link to a FIFO, a
// file over the command's limit, and a file that delivers more than it reported (/proc's files
// report a size of 0, as a file does that grows after its size was read).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "commands/ai/images.hpp"
#include "commands/backup/escrow_credential.hpp"
#include "platform/chosen_file.hpp"
#include "platform/file_scope.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The resident memory of this process in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes this process has read so far through read() and its kin (/proc/self/io's "rchar").
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "/proc/self/io has no rchar line";
  return 0;
}

// The text a page would show for a rejection: the string itself or the AppError's message.
std::string rejection_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("message")) return value["message"].get<std::string>();
  return value.dump();
}

// A file of `size` bytes that takes no room on the disk.
fs::path sparse_file(const fs::path& p, std::uint64_t size) {
  { std::ofstream(p, std::ios::binary); }
  EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  return p;
}

// One reader of a chosen path: how to call it on a path, and the refusal texts it gives.
struct Reader {
  std::string name;
  std::function<std::string(const std::string& path)> call;  // the refusal text, or "" when it succeeded
  std::uint64_t limit = 0;   // 0: the reader reads nothing, so no size cases
  std::string too_large;     // a part of its refusal of a file over the limit
  bool reads_past_report = true;  // whether the growing-file case runs (limits a test can read up to)
};

class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    session.login(app, session.tenant.admin);
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(fifo(), dir.path() / "link-to-pipe.png");
  }
  fs::path fifo() const { return dir.path() / "pipe.png"; }

  std::string ipc(std::string_view command, const json& args) {
    auto r = test::invoke(app, command, args);
    return r.ok ? std::string() : rejection_text(r.value);
  }

  // The commands, each with its limit and its words for a file over it.
  std::vector<Reader> readers() {
    // A credential that names an escrow, so that recovery goes on to read the backup path.
    const fs::path credential = dir.path() / "ok.escrow_key";
    test::write_file(credential, backup::format_escrow_credential({"x.qvx_bak", "abc", "fp", "escrow-1"}));
    return {
        {"read_file_as_base64", [&](auto p) { return ipc("read_file_as_base64", {{"path", p}}); }, 10 * kMiB,
         "文件过大: "},
        {"get_file_size", [&](auto p) { return ipc("get_file_size", {{"path", p}}); }, 0, ""},
        {"save_upload_file", [&](auto p) { return ipc("save_upload_file", {{"filePath", p}}); }, 100 * kMiB,
         "文件过大（"},
        {"upload_attachment",
         [&](auto p) {
           return ipc("upload_attachment", {{"params", {{"entityType", "member"}, {"entityId", 1}, {"filePath", p}}}});
         },
         100 * kMiB, "文件超过 100MB 限制"},
        {"upload_file_to_oss",
         [&](auto p) {
           return ipc("upload_file_to_oss", {{"filePath", p}, {"jwtToken", "t"}, {"apiBaseUrl", "http://127.0.0.1:9"}});
         },
         1024 * kMiB, "文件超过 1024 MiB", false},
        {"import_secure_backup", [&](auto p) { return ipc("import_secure_backup", {{"password", "x"}, {"filePath", p}}); },
         2048 * kMiB, "文件过大（", false},
        {"recover_from_escrow escrowKeyPath",
         [&](auto p) {
           return ipc("recover_from_escrow", {{"escrowKeyPath", p}, {"backupPath", (dir.path() / "none").string()}});
         },
         64 * 1024, "文件过大（"},
        {"recover_from_escrow backupPath",
         [&, credential](auto p) {
           return ipc("recover_from_escrow", {{"escrowKeyPath", credential.string()}, {"backupPath", p}});
         },
         2048 * kMiB, "文件过大（", false},
        // The model's image readers (parse_client_text, parse_client_materials, the background parse)
        // leave an unreadable image out of the request instead of failing it: their loader is driven here.
        {"image for the model",
         [](auto p) {
           auto r = load_image_data_url(p, true);
           return r ? std::string() : r.error();
         },
         kMaxImageFileBytes, "图片文件过大（超过 20 MB）"},
        // The page's own file reads (the desktop shell's fs|read_file), within the file scope.
        {"fs|read_file",
         [](auto p) {
           platform::grant_chosen_path(fs::path(p).parent_path(), true);
           auto r = platform::read_scoped_file(p);
           return r ? std::string() : r.error();
         },
         platform::kMaxScopedFileBytes, "文件过大（"},
    };
  }

  test::IsolatedHome outer_home;
  test::CloudSession session;
  test::TestApp app;
  test::AccountDb account{app, session.tenant.admin.matcher_db_id};
  test::TempDir dir;
};

TEST_F(HostilePaths, EveryPathReaderRefusesWithoutReadingPastItsLimit) {
  struct Case {
    std::string name;
    std::string path;
    std::string refusal;  // a part of the refusal; "" for the reader's own too-large words
  };
  const std::uint64_t memory_before = resident_bytes();
  for (const auto& reader : readers()) {
    std::vector<Case> cases = {
        {"a FIFO without a writer", fifo().string(), "不是普通文件（管道）"},
        {"/dev/zero", "/dev/zero", "不是普通文件（设备）"},
        {"a folder", (dir.path() / "folder").string(), "不是普通文件（文件夹）"},
        {"a link to a FIFO", (dir.path() / "link-to-pipe.png").string(), "不是普通文件（管道）"},
    };
    if (reader.limit) {
      cases.push_back({"a file one byte over the limit",
                       sparse_file(dir.path() / "big.png", reader.limit + 1).string(), ""});
      if (reader.reads_past_report) cases.push_back({"a file that delivers more than it reported", "/proc/self/pagemap", ""});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(reader.name + ": " + c.name);
      const std::uint64_t read_before = bytes_read_so_far();
      const std::string refusal = reader.call(c.path);
      // A refusal from the checks made before reading reads nothing of the path; the file that
      // delivers more than it reported is read up to the reader's limit and no further. (The MiB on
      // top leaves room for the process's other reads meanwhile: a refusal reads about 130 bytes.)
      // A reader that kept going would read /dev/zero or /proc/self/pagemap without end.
      const std::uint64_t allowed = (c.path == "/proc/self/pagemap" ? reader.limit : 0) + kMiB;
      EXPECT_LT(bytes_read_so_far() - read_before, allowed);
      ASSERT_FALSE(refusal.empty()) << "the reader accepted it";
      EXPECT_NE(refusal.find(c.refusal.empty() ? reader.too_large : c.refusal), std::string::npos) << refusal;
      // The largest limit read here is 100 MiB: a reader that kept going would show far more.
      EXPECT_LT(resident_bytes(), memory_before + 1024 * kMiB);
    }
    fs::remove(dir.path() / "big.png");
  }
  // Nothing was copied for the refused files.
  EXPECT_FALSE(fs::exists(account.data_dir() / "attachments" / "member"));
  EXPECT_TRUE(!fs::exists(account.data_dir() / "uploads") || fs::is_empty(account.data_dir() / "uploads"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "matchmaker_restore.db"));
}

TEST(ChosenFile, AFileThatGrowsAfterItsSizeWasReadIsCutAtTheLimit) {
  test::TempDir dir;
  const fs::path p = dir.path() / "growing.bin";
  test::write_file(p, std::string(100, 'a'));
  auto file = platform::ChosenFile::open(p, 1000);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 100u);
  // It grows well past the limit after it was opened and sized.
  {
    std::ofstream more(p, std::ios::binary | std::ios::app);
    more << std::string(5000, 'b');
  }
  auto bytes = file->read_rest();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().fault, platform::ChosenFileFault::TooLarge);

  // Within the limit, what it grew by is read to its end; at the limit exactly it still passes.
  test::write_file(p, std::string(100, 'a'));
  auto again = platform::ChosenFile::open(p, 1000);
  ASSERT_TRUE(again);
  {
    std::ofstream more(p, std::ios::binary | std::ios::app);
    more << std::string(900, 'b');
  }
  auto whole = again->read_rest();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1000u);

  // The copy and the hash pass stop at the same limit.
  test::write_file(p, std::string(100, 'a'));
  auto copied = platform::ChosenFile::open(p, 1000);
  ASSERT_TRUE(copied);
  test::write_file(p, std::string(2000, 'c'));
  auto outcome = copied->copy_to(dir.path() / "copy.bin");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().fault, platform::ChosenFileFault::TooLarge);
  EXPECT_FALSE(fs::exists(dir.path() / "copy.bin")) << "the partial copy is removed";
}

TEST(ChosenFile, ALinkToARegularFileIsFollowedAndTheMissingAreToldApart) {
  test::TempDir dir;
  test::write_file(dir.path() / "real.txt", "hello");
  fs::create_symlink(dir.path() / "real.txt", dir.path() / "link.txt");
  auto bytes = platform::read_chosen_text(dir.path() / "link.txt", 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "hello");
  auto missing = platform::read_chosen_file(dir.path() / "none.txt", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, platform::ChosenFileFault::Missing);
  auto over = platform::read_chosen_file(dir.path() / "real.txt", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fault, platform::ChosenFileFault::TooLarge);
  EXPECT_EQ(over.error().size, 5u);
}

}  // namespace
}  // namespace corvalen
