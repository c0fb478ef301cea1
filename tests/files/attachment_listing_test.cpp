/*
 * Checks how attachments are listed, described, deleted and named, mostly by sending commands
 * through invoke and comparing the replies with database rows and files on disk. The fixture gives
 * each test an account with one member; local() and remote() insert rows straight into the two
 * attachment tables, so a row can disagree with the disk. list() then fetches the combined listing
 * and by_key() picks single entries from it. The name and uid checks are called directly, without
 * the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/attachments/attachment_record.hpp"
#include "domain/pool.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::invoke;

// A well-formed uid: the prefix and exactly 32 hex digits.
const std::string kUid = "att-v1-" + std::string(32, 'a');

class AttachmentListingTest : public ::testing::Test {
 protected:
  // Must stay above account, whose initializer takes app; members are built in declaration order.
  test::TestApp app;
  test::AccountDb account{app};

  void SetUp() override {
    auto c = account.connect();
    // Both keys matter: local() rows point to the member by id 5, remote() rows by client_uid
    // 'cu-5'.
    ASSERT_TRUE(c.execute("INSERT INTO members (id, name, client_uid) VALUES (5, '张三', 'cu-5')"));
  }
  // A local row; `file` is written under the data folder when `present`.
  std::int64_t local(const std::string& path, const std::string& created_at, bool present,
                     std::optional<std::string> hash = std::nullopt, std::optional<std::string> thumb = std::nullopt,
                     const char* type = "member") {
    // Only the attachment file is written here, never the thumbnail; a test that needs one on disk
    // writes it itself.
    if (present) {
      fs::create_directories((account.data_dir() / path).parent_path());
      test::write_file(account.data_dir() / path, "bytes");
    }
    auto c = account.connect();
    // The name, type and size are fixed whatever the path is; size 5 matches the five bytes of
    // "bytes".
    EXPECT_TRUE(c.execute(
        "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, file_size, created_at, "
        "content_hash, thumbnail_path) VALUES (?, 5, 'f.pdf', ?, 'pdf', 5, ?, ?, ?)",
        type, path, created_at, hash, thumb));
    // SQLite keeps this id per connection, so it has to be read from the one that did the insert.
    return c.last_insert_rowid();
  }
  void remote(const std::string& uid, const std::string& name, const std::string& created_at,
              std::optional<std::string> hash = std::nullopt, std::optional<std::string> thumb = std::nullopt) {
    // The insert gives no path and no file type, so the type a listing shows for such a row has to
    // come from its name.
    auto c = account.connect();
    EXPECT_TRUE(c.execute(
        "INSERT INTO attachment_sync_received (attachment_uid, owner_client_uid, file_name, file_size, created_at, "
        "content_hash, thumbnail_path) VALUES (?, 'cu-5', ?, 9, ?, ?, ?)",
        uid, name, created_at, hash, thumb));
  }
  json list(const char* type = "member") {
    auto r = invoke(app, "list_client_attachments", {{"entityType", type}, {"entityId", 5}});
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed call is
    // recorded and the test goes on.
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  static json by_key(const json& items, const std::string& key) {
    for (const auto& i : items) {
      if (i["key"] == key) return i;
    }
    // A JSON null stands for "not listed"; callers test it with is_null().
    return nullptr;
  }
};

TEST_F(AttachmentListingTest, EachEntryCarriesItsAvailability) {
  EXPECT_EQ(list(), json::array());
  // No thumbnail is written for this row, yet its path is expected back below, while the row whose
  // file is gone must lose its own.
  auto here = local("attachments/member/5/here.pdf", "2024-05-01 09:00:00", true, "h1", "attachments/thumbnails/t.webp");
  auto gone = local("attachments/member/5/gone.pdf", "2024-05-01 08:00:00", false, "h2", "attachments/thumbnails/u.webp");
  // This path and the next two are bad in form: blank, climbing out of the data folder, absolute.
  // They must be told apart from a well-formed path whose file is merely missing.
  auto blank = local("  ", "2024-05-01 07:00:00", false);
  auto escaping = local("../../outside.pdf", "2024-05-01 06:00:00", false, std::nullopt, "/etc/passwd");
  auto absolute = local("/etc/hostname", "2024-05-01 05:00:00", false);
  remote(kUid, "报告.PDF", "2024-05-02 10:00:00");
  remote("att-v1-" + std::string(32, 'b'), "dup.pdf", "2024-05-02 10:00:00", "h2");  // same bytes as a local row
  remote("att-v1-" + std::string(31, 'c'), "short.pdf", "2024-04-01 00:00:00");
  // Upper-case hex is valid in a uid, so it is the name ".." that spoils this row.
  remote("att-v1-" + std::string(32, 'D'), "..", "2024-04-01 00:00:00");
  // The empty hash must not match local rows that have no hash; this entry has to stay listed.
  remote("att-v1-" + std::string(32, 'e'), "noext", "2024-03-01 00:00:00", "", "attachments/thumbnails/missing.webp");
  remote("att-v1-" + std::string(32, 'f'), "a.b/c", "2024-03-01 00:00:00");

  auto items = list();
  // Five local and six received rows make eleven; the one sharing hash "h2" is hidden, which
  // leaves ten.
  ASSERT_EQ(items.size(), 10u) << items.dump(1);
  // Newest first across both kinds.
  EXPECT_EQ(items[0]["key"], "remote:" + kUid);
  EXPECT_EQ(items[1]["key"], fmt::format("local:{}", here));

  // Comparing the whole object also catches a field that was added or dropped.
  EXPECT_EQ(items[1], (json{{"key", fmt::format("local:{}", here)}, {"localId", here}, {"fileName", "f.pdf"},
                            {"fileSize", 5}, {"fileType", "pdf"}, {"mimeType", nullptr}, {"purpose", "document"},
                            {"description", nullptr}, {"createdAt", "2024-05-01 09:00:00"},
                            {"thumbnailPath", "attachments/thumbnails/t.webp"},
                            {"filePath", "attachments/member/5/here.pdf"}, {"availability", "local"},
                            {"unavailableReason", nullptr}, {"attachmentUid", nullptr}}));
  auto g = by_key(items, fmt::format("local:{}", gone));
  EXPECT_EQ(g["availability"], "metadata_only");
  EXPECT_EQ(g["unavailableReason"], "local_file_missing");
  EXPECT_TRUE(g["filePath"].is_null());
  EXPECT_TRUE(g["thumbnailPath"].is_null());
  for (auto id : {blank, escaping, absolute}) {
    auto m = by_key(items, fmt::format("local:{}", id));
    EXPECT_EQ(m["availability"], "unavailable") << id;
    EXPECT_EQ(m["unavailableReason"], "malformed_record") << id;
    EXPECT_TRUE(m["filePath"].is_null());
    EXPECT_TRUE(m["thumbnailPath"].is_null());
  }

  auto r = by_key(items, "remote:" + kUid);
  EXPECT_EQ(r["fileType"], "pdf");
  EXPECT_EQ(r["availability"], "metadata_only");
  EXPECT_EQ(r["unavailableReason"], "not_on_this_device");
  EXPECT_EQ(r["attachmentUid"], kUid);
  EXPECT_TRUE(r["localId"].is_null());
  // The local row with this hash has no file on disk, and it still hides the received one.
  EXPECT_TRUE(by_key(items, "remote:att-v1-" + std::string(32, 'b')).is_null());  // hidden by the local hash
  for (const auto& key : {"remote:att-v1-" + std::string(31, 'c'), "remote:att-v1-" + std::string(32, 'D')}) {
    auto m = by_key(items, key);
    EXPECT_EQ(m["availability"], "unavailable") << key;
    EXPECT_EQ(m["unavailableReason"], "malformed_record") << key;
  }
  // The type is the extension of the name's last component, not of a folder part before it.
  auto slashed = by_key(items, "remote:att-v1-" + std::string(32, 'f'));
  // For "a.b/c" the last component is "c", which has no dot, so the type is empty and not "b/c".
  // The slash makes the record unavailable.
  EXPECT_EQ(slashed["availability"], "unavailable");
  EXPECT_EQ(slashed["fileType"], "");
  auto e = by_key(items, "remote:att-v1-" + std::string(32, 'e'));
  EXPECT_EQ(e["fileType"], "");
  EXPECT_TRUE(e["thumbnailPath"].is_null());  // its thumbnail is not on disk
  EXPECT_EQ(e["availability"], "metadata_only");

  // Other entity types list no received entries.
  local("attachments/work_order_progress/5/x.pdf", "2024-05-01 00:00:00", true, std::nullopt, std::nullopt,
        "work_order_progress");
  auto wop = list("work_order_progress");
  // The received rows are still in the table, and the id is 5 here too, so only the entity type
  // keeps them out.
  ASSERT_EQ(wop.size(), 1u);
  EXPECT_EQ(wop[0]["availability"], "local");
}

TEST(AttachmentChecks, FileNamesAndUids) {
  // Each of these characters takes three bytes in UTF-8, so 255 of them are 765 bytes: the limit
  // counts characters, not bytes.
  std::string chinese255, chinese256;
  for (int i = 0; i < 255; ++i) chinese255 += "报";
  chinese256 = chinese255 + "报";
  EXPECT_TRUE(is_safe_file_name(chinese255));
  EXPECT_FALSE(is_safe_file_name(chinese256));
  EXPECT_TRUE(is_safe_file_name("a: b.pdf"));
  // The last two hold control characters: U+0001, and U+009F written as two UTF-8 bytes.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\x01", "a\xc2\x9f"}) EXPECT_FALSE(is_safe_file_name(bad)) << bad;
  EXPECT_TRUE(is_valid_attachment_uid("att-v1-" + std::string(32, 'F')));
  EXPECT_FALSE(is_valid_attachment_uid("att-v1-" + std::string(31, 'f')));
  EXPECT_FALSE(is_valid_attachment_uid("att-v2-" + std::string(32, 'f')));
  // The length is right here; only the final "g" is not a hex digit.
  EXPECT_FALSE(is_valid_attachment_uid("att-v1-" + std::string(31, 'f') + "g"));
}

TEST_F(AttachmentListingTest, ListAndDescribeWorkOnRowsOnly) {
  auto older = local("attachments/member/5/a.pdf", "2024-05-01 09:00:00", false);
  auto newer = local("attachments/member/5/b.pdf", "2024-05-03 09:00:00", false);
  auto r = invoke(app, "list_attachments", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["id"], newer);  // files need not exist
  EXPECT_EQ(r.value[1]["id"], older);

  ASSERT_TRUE(invoke(app, "update_attachment_description", {{"attachmentId", older}, {"description", ""}}).ok);
  // Writing the same text again must succeed, not be mistaken for a missing row.
  EXPECT_TRUE(invoke(app, "update_attachment_description", {{"attachmentId", older}, {"description", ""}}).ok);
  auto c = account.connect();
  // The outer dereference takes the query's result, the inner one a value that may be NULL: the
  // description is stored as empty text, not NULL.
  EXPECT_EQ(**c.query_text("SELECT description FROM attachments WHERE id = ?", older), "");
  EXPECT_EQ(invoke(app, "update_attachment_description", {{"attachmentId", 999}, {"description", "x"}}).value,
            (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 附件记录不存在"}}));
}

TEST_F(AttachmentListingTest, DeleteRemovesRowThenFilesAndOnlyLogsWhatItCannotRemove) {
  auto whole = local("attachments/member/5/w.pdf", "2024-05-01 09:00:00", true, std::nullopt,
                     "attachments/thumbnails/w.webp");
  test::write_file(account.data_dir() / "attachments/thumbnails/w.webp", "thumb");
  ASSERT_TRUE(invoke(app, "delete_attachment", {{"attachmentId", whole}}).ok);
  EXPECT_FALSE(fs::exists(account.data_dir() / "attachments/member/5/w.pdf"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "attachments/thumbnails/w.webp"));

  {
    // Each block has its own capture, opened before the delete, so a message from an earlier block
    // cannot satisfy its checks.
    log::Capture capture;
    auto gone = local("attachments/member/5/gone.pdf", "2024-05-01 09:00:00", false);
    auto r = invoke(app, "delete_attachment", {{"attachmentId", gone}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_TRUE(capture.contains("删除物理文件失败 "));
    EXPECT_TRUE(capture.contains(fmt::format("附件 {} 数据库记录已删除，但物理文件残留: attachments/member/5/gone.pdf", gone)));
  }
  {
    // A stored path that would leave the data folder: the row goes, the outside file stays.
    log::Capture capture;
    auto outside = account.data_dir().parent_path() / "outside.txt";
    test::write_file(outside, "keep me");
    // Passing false keeps local() from overwriting the outside file, which this path resolves to
    // from the data folder.
    auto escaping = local("../outside.txt", "2024-05-01 09:00:00", false, std::nullopt, "/etc/hostname");
    ASSERT_TRUE(invoke(app, "delete_attachment", {{"attachmentId", escaping}}).ok);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(capture.contains("路径越界"));
    EXPECT_TRUE(capture.contains("删除缩略图失败 "));
  }
  {
    // A stored path that names a folder: the row goes, the folder is not removed.
    log::Capture capture;
    // The folder is left empty on purpose: std::filesystem::remove would delete an empty folder,
    // so its survival shows that folders are refused.
    fs::create_directories(account.data_dir() / "attachments/member/5/folder");
    auto folder = local("attachments/member/5/folder", "2024-05-01 09:00:00", false);
    ASSERT_TRUE(invoke(app, "delete_attachment", {{"attachmentId", folder}}).ok);
    EXPECT_TRUE(fs::is_directory(account.data_dir() / "attachments/member/5/folder"));
    EXPECT_TRUE(capture.contains("删除物理文件失败 "));
    EXPECT_TRUE(capture.contains(fmt::format("附件 {} 数据库记录已删除，但物理文件残留: attachments/member/5/folder", folder)));
  }
  EXPECT_EQ(invoke(app, "delete_attachment", {{"attachmentId", 999}}).value,
            (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 附件记录不存在"}}));

  // A failing delete leaves the row and its file whole.
  auto kept = local("attachments/member/5/k.pdf", "2024-05-01 09:00:00", true);
  auto c = account.connect();
  // The trigger belongs to the schema, so it also stops the command's own connection. It blocks
  // every later delete in this database, so this case comes last.
  ASSERT_TRUE(c.exec("CREATE TRIGGER block_delete BEFORE DELETE ON attachments BEGIN SELECT RAISE(ABORT, 'no'); END"));
  EXPECT_EQ(invoke(app, "delete_attachment", {{"attachmentId", kept}}).value,
            (json{{"error", "DATABASE_ERROR"}, {"message", "数据库错误: 删除记录失败: no"}}));
  // The file survives because the row is deleted first and files are touched only after that
  // succeeds.
  EXPECT_TRUE(fs::exists(account.data_dir() / "attachments/member/5/k.pdf"));
  EXPECT_EQ(**c.query_int("SELECT COUNT(*) FROM attachments WHERE id = ?", kept), 1);
}

}  // namespace
}  // namespace corvalen
