// The outgoing attachment block over a real account database and real preview files: the ids,
// the cap of 20 entries, the preview bytes once per receiver and content, and the ledger written
// from the event as uploaded.
#include <gtest/gtest.h>

#include "keys/master_key.hpp"
#include "support/account_db.hpp"
#include "support/test_support.hpp"
#include "sync/attachment_payload.hpp"
#include "sync/sync_event.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

using sync::AttachmentSource;

constexpr std::int64_t kMember = 1;
const AttachmentSource kOfMember{AttachmentSource::Kind::Member, kMember};

class AttachmentBlock : public ::testing::Test {
 protected:
  AttachmentBlock() : db(app, 1), conn(db.connect()) { crypto::set_crypto_data_dir(db.data_dir()); }
  ~AttachmentBlock() override { crypto::clear_crypto_data_dir(); }

  // One attachments row of the member; returns its id.
  std::int64_t attach(const std::string& name, const std::string& created_at, std::optional<std::string> hash,
                      std::optional<std::string> thumbnail = std::nullopt, std::int64_t size = 100) {
    EXPECT_TRUE(conn.execute(
        "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, file_size, mime_type, "
        "purpose, thumbnail_path, content_hash, created_at) VALUES ('member', ?, ?, 'x', 'pdf', ?, "
        "'application/pdf', 'document', ?, ?, ?)",
        kMember, name, size, thumbnail, hash, created_at));
    return conn.last_insert_rowid();
  }
  // A preview file of `bytes` bytes under attachments/thumbnails; returns its stored relative path.
  std::string thumbnail(const std::string& name, std::size_t bytes) {
    std::string rel = "attachments/thumbnails/" + name;
    std::filesystem::create_directories(db.data_dir() / "attachments/thumbnails");
    write_file(db.data_dir() / rel, std::string(bytes, 'p'));
    return rel;
  }
  nlohmann::json block(std::int64_t receiver) { return sync::build_attachment_block(conn, kOfMember, "client-1", receiver); }
  // The event as the publish path uploads it, carrying `attachments`.
  std::string uploaded(const nlohmann::json& attachments) {
    auto e = sync::new_sync_event("member_created", {{"client_uid", "client-1"}, {"attachments", attachments}}, 1);
    return *sync::serialize_sync_event(e);
  }

  TestApp app;
  AccountDb db;
  db::Connection conn;
};

TEST(AttachmentUid, IsDerivedFromOwnerTypeAndContentKey) {
  std::optional<std::string> none;
  EXPECT_EQ(sync::derive_attachment_uid("client-1", "member", "abc123", "a.pdf", 1, "t"),
            "att-v1-21415118f037c1a2530d6c8f013b47f3");
  // Without a hash: name, the size as 8 little-endian bytes, creation time.
  EXPECT_EQ(sync::derive_attachment_uid("client-1", "member", none, "a.pdf", 1234, "2024-05-01 10:00:00"),
            "att-v1-0c81edbd09c8ecae052beff8f9c20d4c");
  EXPECT_EQ(sync::derive_attachment_uid("client-1", "member", none, "a.pdf", -2, ""),
            "att-v1-bdc6ecd9a2398e1d3737d35a33157b50");
  // With a hash the file name does not count; the owner does.
  EXPECT_EQ(sync::derive_attachment_uid("client-1", "member", "abc123", "other.pdf", 9, "u"),
            sync::derive_attachment_uid("client-1", "member", "abc123", "a.pdf", 1, "t"));
  EXPECT_NE(sync::derive_attachment_uid("client-2", "member", "abc123", "a.pdf", 1, "t"),
            sync::derive_attachment_uid("client-1", "member", "abc123", "a.pdf", 1, "t"));
  // An empty hash is a hash.
  EXPECT_NE(sync::derive_attachment_uid("client-1", "member", std::string(), "a.pdf", 1, "t"),
            sync::derive_attachment_uid("client-1", "member", none, "a.pdf", 1, "t"));
}

TEST_F(AttachmentBlock, ListsTheTwentyOldestAndWarnsOnlyBeyondThem) {
  for (int i = 0; i < 20; ++i) attach(fmt::format("f{:02}.pdf", i), fmt::format("2024-05-01 10:00:{:02}", 59 - i), "h" + std::to_string(i));
  {
    log::Capture capture;
    auto list = block(7);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0]["file_name"], "f19.pdf");  // oldest first
    EXPECT_FALSE(capture.contains("附件超过每事件上限"));
  }
  // Five more, two of them older than all and tied on the time (ties by row id).
  attach("tie-a.pdf", "2024-01-01 00:00:00", "ta");
  attach("tie-b.pdf", "2024-01-01 00:00:00", "tb");
  for (int i = 0; i < 3; ++i) attach(fmt::format("new{}.pdf", i), "2025-01-01 00:00:00", "n" + std::to_string(i));
  log::Capture capture;
  auto list = block(7);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["file_name"], "tie-a.pdf");
  EXPECT_EQ(list[1]["file_name"], "tie-b.pdf");
  EXPECT_EQ(list[19]["file_name"], "f02.pdf");
  EXPECT_TRUE(capture.contains("[Sync] 附件超过每事件上限 20 条，超出的条目未随本次载荷发出"));
}

TEST_F(AttachmentBlock, EntryCarriesMetadataButNoLocalIdOrPath) {
  attach("体检报告.pdf", "2024-05-01 10:00:00", "hash-1", thumbnail("a.webp", 10), 4096);
  auto list = block(7);
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attachment_uid", "content_hash", "created_at", "description", "file_name",
                                            "file_size", "mime_type", "purpose", "thumbnail"}));
  EXPECT_EQ(e["attachment_uid"],
            sync::derive_attachment_uid("client-1", "member", "hash-1", "体检报告.pdf", 4096, "2024-05-01 10:00:00"));
  EXPECT_EQ(e["file_size"], 4096);
  EXPECT_TRUE(e["description"].is_null());
  EXPECT_EQ(e["thumbnail"]["format"], "webp");
  EXPECT_EQ(e["thumbnail"]["bytes_b64"], crypto::base64_encode(crypto::as_bytes(std::string(10, 'p'))));
  EXPECT_EQ(e.dump().find("thumbnails/"), std::string::npos);
}

TEST_F(AttachmentBlock, PreviewGoesOncePerReceiverAndContent) {
  std::int64_t id = attach("a.pdf", "2024-05-01 10:00:00", "hash-1", thumbnail("a.webp", 10));
  auto first = block(7);
  ASSERT_TRUE(first[0].contains("thumbnail"));
  sync::record_thumbnail_sent(conn, uploaded(first), 7);

  auto again = block(7);
  EXPECT_FALSE(again[0].contains("thumbnail"));
  EXPECT_EQ(again[0]["attachment_uid"], first[0]["attachment_uid"]);
  EXPECT_TRUE(block(8)[0].contains("thumbnail"));  // another receiver has not got them

  // Uploaded again with other content: the bytes go once more.
  ASSERT_TRUE(conn.execute("UPDATE attachments SET content_hash = 'hash-2' WHERE id = ?", id));
  EXPECT_TRUE(block(7)[0].contains("thumbnail"));

  // Recording the same triple twice keeps one row.
  sync::record_thumbnail_sent(conn, uploaded(first), 7);
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM attachment_sync_sent"), 1);
}

TEST_F(AttachmentBlock, PreviewFileRules) {
  struct Case {
    std::string file;
    std::size_t bytes;
    std::optional<std::string> format;  // none: the entry goes without bytes, with a warning
  } cases[] = {
      {"max.webp", 65'536, "webp"}, {"over.webp", 65'537, std::nullopt}, {"empty.webp", 0, std::nullopt},
      {"upper.PNG", 10, "png"},     {"noext", 10, "webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(conn.execute("DELETE FROM attachments"));
    attach("a.pdf", "2024-05-01 10:00:00", "hash-" + c.file, thumbnail(c.file, c.bytes));
    log::Capture capture;
    auto list = block(7);
    ASSERT_EQ(list.size(), 1u);
    std::string warning = fmt::format("[Sync] 附件 {} 的缩略图不可读或超出上限，本次不带字节",
                                      list[0]["attachment_uid"].get<std::string>());
    if (c.format) {
      EXPECT_EQ(list[0]["thumbnail"]["format"], *c.format);
      EXPECT_EQ(crypto::base64_decode(list[0]["thumbnail"]["bytes_b64"].get<std::string>())->size(), c.bytes);
      EXPECT_FALSE(capture.contains(warning));
    } else {
      EXPECT_FALSE(list[0].contains("thumbnail"));
      EXPECT_TRUE(capture.contains(warning));
    }
  }
  // A missing file warns too; an absolute path is read as it stands.
  ASSERT_TRUE(conn.execute("DELETE FROM attachments"));
  attach("gone.pdf", "2024-05-01 10:00:00", "hash-gone", "attachments/thumbnails/gone.webp");
  TempDir elsewhere;
  write_file(elsewhere.path() / "abs.jpg", "jpeg");
  attach("abs.pdf", "2024-05-02 10:00:00", "hash-abs", (elsewhere.path() / "abs.jpg").string());
  log::Capture capture;
  auto list = block(7);
  EXPECT_FALSE(list[0].contains("thumbnail"));
  EXPECT_TRUE(capture.contains(list[0]["attachment_uid"].get<std::string>()));
  EXPECT_EQ(list[1]["thumbnail"]["format"], "jpg");
}

TEST_F(AttachmentBlock, RowsWithoutHashOrWithOddColumns) {
  // No hash: the "nohash" id, null hash, never a preview even though the file is there.
  attach("plain.pdf", "2024-05-01 10:00:00", std::nullopt, thumbnail("plain.webp", 10), 77);
  // created_at stored as bytes, not text: listed with "" (and derived with "").
  ASSERT_TRUE(conn.execute(
      "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, file_size, created_at) "
      "VALUES ('member', ?, 'n.pdf', 'x', 'pdf', 'big', x'3230323430353031')",
      kMember));
  // A file name that is not text is left out silently.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, created_at) "
      "VALUES ('member', ?, x'0102', 'x', 'pdf', '2024-06-01')",
      kMember));
  auto list = block(7);
  ASSERT_EQ(list.size(), 2u);
  std::optional<std::string> none;
  auto& numeric = list[1];  // blobs sort after texts
  EXPECT_EQ(numeric["created_at"], "");
  EXPECT_EQ(numeric["file_size"], 0);
  EXPECT_EQ(numeric["attachment_uid"], sync::derive_attachment_uid("client-1", "member", none, "n.pdf", 0, ""));
  auto& plain = list[0];
  EXPECT_TRUE(plain["content_hash"].is_null());
  EXPECT_FALSE(plain.contains("thumbnail"));
  EXPECT_EQ(plain["attachment_uid"],
            sync::derive_attachment_uid("client-1", "member", none, "plain.pdf", 77, "2024-05-01 10:00:00"));
}

TEST_F(AttachmentBlock, TimelineEntrySourceAndFailedQuery) {
  ASSERT_TRUE(conn.execute(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, content) VALUES ('member', ?, '备注', 'x')",
      kMember));
  std::int64_t entry = conn.last_insert_rowid();
  attach("member-file.pdf", "2024-05-01 10:00:00", "m1");
  ASSERT_TRUE(conn.execute(
      "INSERT INTO attachments (entity_type, entity_id, activity_log_id, file_name, file_path, file_type, created_at) "
      "VALUES ('activity_log', ?, ?, 'note.jpg', 'x', 'jpg', '2024-05-02')",
      entry, entry));
  auto list = sync::build_attachment_block(conn, {AttachmentSource::Kind::ActivityLog, entry}, "client-1", 7);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_name"], "note.jpg");

  ASSERT_TRUE(conn.execute("DROP TABLE attachments"));
  log::Capture capture;
  EXPECT_EQ(block(7), nlohmann::json::array());
  EXPECT_TRUE(capture.contains("[Sync] 读取附件元数据失败，本次载荷不带附件块: 查询附件列表失败: "));
}

TEST_F(AttachmentBlock, LedgerRecordsOnlyWhatTheUploadedEventCarried) {
  std::string uid_a = "att-v1-" + std::string(32, 'a');
  nlohmann::json entries = nlohmann::json::array({
      {{"attachment_uid", uid_a}, {"content_hash", "h"}, {"thumbnail", {{"bytes_b64", "AA=="}}}},
      {{"attachment_uid", "att-v1-" + std::string(32, 'b')}, {"content_hash", "h"}},  // trimmed before upload
      {{"attachment_uid", ""}, {"content_hash", "h"}, {"thumbnail", {}}},
      {{"attachment_uid", "att-v1-" + std::string(32, 'c')}, {"content_hash", nullptr}, {"thumbnail", {}}},
  });
  log::Capture capture;
  sync::record_thumbnail_sent(conn, uploaded(entries), 7);
  auto rows = conn.prepare("SELECT receiver_id, attachment_uid, content_hash FROM attachment_sync_sent");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(rows->get_int(0), 7);
  EXPECT_EQ(rows->get_text(1), uid_a);
  EXPECT_FALSE(*rows->step());

  // No attachments in the event: nothing, silently. Not JSON: a warning, nothing.
  sync::record_thumbnail_sent(conn, *sync::serialize_sync_event(sync::new_sync_event("member_created", {}, 1)), 8);
  EXPECT_TRUE(capture.lines().empty());
  sync::record_thumbnail_sent(conn, "{not json", 8);
  EXPECT_TRUE(capture.contains("[Sync] 明文载荷解析失败，缩略图发送记账跳过（下一轮会重发一次字节）"));

  // A failing insert is logged and the next entry is still tried.
  ASSERT_TRUE(conn.execute(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON attachment_sync_sent WHEN NEW.attachment_uid LIKE '%bbbb%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  nlohmann::json two = nlohmann::json::array({
      {{"attachment_uid", "att-v1-" + std::string(32, 'b')}, {"content_hash", "h"}, {"thumbnail", {}}},
      {{"attachment_uid", "att-v1-" + std::string(32, 'd')}, {"content_hash", "h"}, {"thumbnail", {}}},
  });
  sync::record_thumbnail_sent(conn, uploaded(two), 9);
  EXPECT_TRUE(capture.contains("[Sync] 缩略图发送记账失败，下次可能重发: 写入缩略图发送记录失败: refused"));
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM attachment_sync_sent WHERE receiver_id = 9"), 1);
}

}  // namespace
}  // namespace corvalen::test
