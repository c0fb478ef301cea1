// Landing the attachment block of received events in a real account database, with the preview
// files written into a real application data folder.
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/pictures.hpp"
#include "support/test_support.hpp"
#include "sync/appliers/received_attachments.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// The prefix has 7 characters, so this gives a 39-character uid. Tests pass a hex digit for c, and
// a different digit stands for a different attachment.
std::string uid_of(char c) { return "att-v1-" + std::string(32, c); }

// A complete entry that passes every check as it stands, so a test that changes one field knows
// that field caused the outcome. It carries no thumbnail.
nlohmann::json entry(const std::string& uid, const std::string& name = "a.pdf") {
  return {{"attachment_uid", uid}, {"file_name", name}, {"file_size", 10}, {"content_hash", "h"},
          {"created_at", "2024-05-01 10:00:00"}, {"mime_type", "application/pdf"}};
}

// Takes the entry by value, so the caller's copy stays without a preview. The format field is
// deliberately meaningless: the stored extension comes from the leading bytes of the picture, not
// from this text. An empty e becomes an object on the first assignment.
nlohmann::json with_preview(nlohmann::json e, std::string_view bytes) {
  e["thumbnail"] = {{"format", "whatever"}, {"bytes_b64", crypto::base64_encode(crypto::as_bytes(bytes))}};
  return e;
}

// Keeps the 8-byte PNG signature and pads with 'x' to exactly n bytes, which is enough for the
// signature check though it is no decodable picture. n must be at least 8, or resize would cut the
// signature itself.
std::string png_of_size(std::size_t n) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(n, 'x');
  return b;
}

class ReceivedAttachments : public ::testing::Test {
 protected:
  ReceivedAttachments() : db(app, 2), conn(db.connect()) {}

  // Lands the block of one event inside a committed transaction, as the applier frame does.
  void land(const nlohmann::json& entries, std::string client = "client-1", std::string type = "member_created",
            std::optional<std::filesystem::path> dir = std::nullopt, std::string event_id = "ev-1") {
    // The entries travel in the event payload beside client_uid, which decides the owner of the
    // whole block. The event id is then replaced by a fixed one, because the tests match it in log
    // lines and in source_event_id.
    sync::SyncEvent e = sync::new_sync_event(type, {{"client_uid", client}, {"attachments", entries}}, 1);
    e.event_id = std::move(event_id);
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    // An absent dir falls back to the database's own data folder, so this helper cannot express
    // "no folder at all". A test that needs that calls the function directly.
    sync::land_received_attachment_block(conn, e, dir ? dir : std::optional(db.data_dir()));
    ASSERT_TRUE(tx->commit());
  }
  std::int64_t rows() { return **conn.query_int("SELECT COUNT(*) FROM attachment_sync_received"); }
  std::optional<std::string> column(const std::string& uid, const std::string& col) {
    // SQL cannot bind a column name, so col is joined into the statement and must be a plain
    // column name written in the test. The uid is bound as a parameter.
    return *conn.query_text("SELECT " + col + " FROM attachment_sync_received WHERE attachment_uid = ?", uid);
  }

  // The order matters: db is built from app and conn from db, and members are initialised in
  // declaration order. Destruction runs in reverse, so the connection goes before the database it
  // came from.
  TestApp app;
  AccountDb db;
  db::Connection conn;
};

TEST_F(ReceivedAttachments, ChecksEachEntryAndLandsTheRest) {
  struct Case {
    std::string label;
    nlohmann::json entry;
    std::optional<std::string> refusal;  // none: lands
  };
  // The entry is otherwise valid, so only the added file_path can cause its refusal.
  nlohmann::json with_path = entry(uid_of('1'));
  with_path["file_path"] = "/etc/passwd";
  // These uids miss the 39-character form by one thing each: 7 + 31 = 38 is one short, 7 + 33 = 40
  // is one over, and the third has the right length but the wrong prefix.
  const std::string short_uid = "att-v1-" + std::string(31, 'b');
  const std::string long_uid = "att-v1-" + std::string(33, 'b');
  const std::string other_prefix = "att-v2-" + std::string(32, 'b');
  Case cases[] = {
      {"local path", with_path, "条目带本机路径字段，本机路径一律不由对端提供"},
      {"upper-case hex", entry(uid_of('A')), std::nullopt},
      {"38 characters", entry(short_uid), "attachment_uid 形状非法: \"" + short_uid + "\""},
      {"40 characters", entry(long_uid), "attachment_uid 形状非法: \"" + long_uid + "\""},
      {"other prefix", entry(other_prefix), "attachment_uid 形状非法: \"" + other_prefix + "\""},
      {"dot dot", entry(uid_of('c'), ".."), uid_of('c') + " 的文件名非法: \"..\""},
      {"slash", entry(uid_of('d'), "a/b.pdf"), uid_of('d') + " 的文件名非法: \"a/b.pdf\""},
      {"256 characters", entry(uid_of('e'), std::string(256, 'n')), uid_of('e') + " 的文件名非法"},
      {"255 characters", entry(uid_of('f'), std::string(255, 'n')), std::nullopt},
      {"not an object", "text", "attachment_uid 形状非法: \"\""},
  };
  // All ten entries go into one block, so a refusal that stopped the loop or rolled back the
  // transaction would also lose the valid entries placed after it.
  nlohmann::json block = nlohmann::json::array();
  for (const auto& c : cases) block.push_back(c.entry);
  log::Capture capture;
  land(block);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.refusal) {
      EXPECT_TRUE(capture.contains("[Sync] 事件 ev-1 的附件条目被拒，其余条目照常落库: " + *c.refusal));
    }
  }
  // Only the upper-case uid and the 255-character name land. The other eight of the ten are
  // refused, which is the 8 in the summary line below.
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(column(uid_of('A'), "owner_client_uid"), "client-1");
  EXPECT_EQ(column(uid_of('A'), "source_event_id"), "ev-1");
  EXPECT_EQ(column(uid_of('A'), "mime_type"), "application/pdf");
  EXPECT_FALSE(column(uid_of('A'), "thumbnail_path"));
  EXPECT_TRUE(capture.contains("[Sync] 落地附件元数据 2 条（事件 ev-1）"));
  EXPECT_TRUE(capture.contains("[Sync] 事件 ev-1 有 8 条附件元数据未通过校验（已逐条记录原因）"));
}

TEST_F(ReceivedAttachments, PreviewLandsUnderItsOwnNameOrIsRejected) {
  std::string webp = picture_bytes(PictureKind::Webp, 8, 8);
  // The two size limits fit together. 65536 bytes encode to 4 * ceil(65536 / 3) = 87384
  // characters. 65537 bytes give the same length, so they pass the text check and fail on the
  // decoded size. 65539 bytes need 87388 characters and are refused before decoding.
  struct Case {
    std::string label;
    char uid;
    nlohmann::json thumbnail;
    std::optional<std::string> extension;  // none: rejected with the reason
    std::string reason;
  } cases[] = {
      {"png at the limit", '1', with_preview({}, png_of_size(65'536))["thumbnail"], "png", ""},
      {"real webp", '2', with_preview({}, webp)["thumbnail"], "webp", ""},
      {"jpeg", '3', with_preview({}, "\xFF\xD8\xFF\xE0 rest")["thumbnail"], "jpg", ""},
      {"one byte over", '4', with_preview({}, png_of_size(65'537))["thumbnail"], std::nullopt,
       "字节数 65537 超过上限 65536"},
      {"text too long to decode", '9', with_preview({}, png_of_size(65'539))["thumbnail"], std::nullopt,
       "base64 文本长度 87388 超过上限 87384"},
      {"gif", '5', with_preview({}, "GIF89a....")["thumbnail"], std::nullopt, "魔数校验不过，不是已支持的图片格式"},
      {"not base64", '6', {{"bytes_b64", "@@@@"}}, std::nullopt, "base64 解码失败: "},
      {"empty text", '7', {{"bytes_b64", ""}}, std::nullopt, "bytes_b64 为空"},
      {"not an object", '8', "AAAA", std::nullopt, "bytes_b64 为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json e = entry(uid_of(c.uid));
    e["thumbnail"] = c.thumbnail;
    log::Capture capture;
    land(nlohmann::json::array({e}));
    EXPECT_EQ(column(uid_of(c.uid), "file_name"), "a.pdf");  // the metadata lands either way
    auto stored = column(uid_of(c.uid), "thumbnail_path");
    if (c.extension) {
      std::string name = sync::received_thumbnail_file_name(uid_of(c.uid), *c.extension);
      // Stops here when no path was stored, before the lines below dereference it. The stored path
      // is relative to the data folder.
      ASSERT_EQ(stored, "attachments/thumbnails/" + name);
      // For png this is 5 + 16 + 1 + 3 = 25 characters.
      EXPECT_EQ(name.size(), std::string("recv-").size() + 16 + 1 + c.extension->size());
      EXPECT_EQ(read_file(db.data_dir() / *stored),
                crypto::as_string(*crypto::base64_decode(c.thumbnail["bytes_b64"].get<std::string>())));
    } else {
      EXPECT_FALSE(stored);
      EXPECT_TRUE(capture.contains(fmt::format("[Sync] 附件 {} 的缩略图未被采纳: {}", uid_of(c.uid), c.reason)));
    }
  }
  // The loop took its expected names from the function under test, so the rule is worked out
  // independently here: the first 8 bytes of the uid's SHA-256, written as 16 hex digits.
  auto digest = crypto::sha256(crypto::as_bytes(uid_of('1')));
  EXPECT_EQ(sync::received_thumbnail_file_name(uid_of('1'), "png"),
            "recv-" + crypto::hex_encode(crypto::ByteView(digest.data(), 8)) + ".png");
}

TEST_F(ReceivedAttachments, RedeliveryRefreshesTheRowAndKeepsThePreview) {
  land(nlohmann::json::array({with_preview(entry(uid_of('a')), png_of_size(20))}));
  auto first = column(uid_of('a'), "thumbnail_path");
  // Without this, two missing paths would compare equal further down and the test would prove
  // nothing.
  ASSERT_TRUE(first);

  // The second delivery has no thumbnail either, so an update that wrote every column from the
  // entry would clear the stored path.
  nlohmann::json again = entry(uid_of('a'), "renamed.pdf");
  again.erase("created_at");
  land(nlohmann::json::array({again}), "client-1", "member_updated", std::nullopt, "ev-2");
  EXPECT_EQ(column(uid_of('a'), "file_name"), "renamed.pdf");
  EXPECT_EQ(column(uid_of('a'), "source_event_id"), "ev-2");
  EXPECT_EQ(column(uid_of('a'), "thumbnail_path"), first);
  EXPECT_TRUE(column(uid_of('a'), "created_at").has_value());  // landing time when the entry has none
  EXPECT_EQ(rows(), 1);
}

TEST_F(ReceivedAttachments, AnotherClientsAttachmentIsNeverMovedNorGivenAPreview) {
  land(nlohmann::json::array({with_preview(entry(uid_of('a')), png_of_size(20))}));
  auto preview = db.data_dir() / *column(uid_of('a'), "thumbnail_path");
  std::string before = read_file(preview);

  log::Capture capture;
  // The preview's file name depends only on the uid and the extension, so this PNG would overwrite
  // the first client's file. Its 30 bytes against the earlier 20 make such a write visible.
  land(nlohmann::json::array({with_preview(entry(uid_of('a'), "x.pdf"), png_of_size(30))}), "client-2",
       "member_created", std::nullopt, "ev-3");
  EXPECT_EQ(column(uid_of('a'), "owner_client_uid"), "client-1");
  EXPECT_EQ(column(uid_of('a'), "file_name"), "a.pdf");
  EXPECT_EQ(read_file(preview), before);
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 附件 {} 已属于另一个客户，拒绝改挂到 client-2（事件 ev-3）", uid_of('a'))));
  // The landed count still includes this entry, although the checks above show the stored row and
  // file unchanged.
  EXPECT_TRUE(capture.contains("[Sync] 落地附件元数据 1 条（事件 ev-3）"));
}

TEST_F(ReceivedAttachments, BlocksThatCannotLand) {
  // Without a data folder the metadata still lands.
  log::Capture capture;
  sync::SyncEvent e = sync::new_sync_event(
      "activity_log_created",
      {{"client_uid", "client-1"}, {"attachments", {with_preview(entry(uid_of('a')), png_of_size(20))}}}, 1);
  // Called directly because land() would replace the missing folder with the real one.
  sync::land_received_attachment_block(conn, e, std::nullopt);
  EXPECT_EQ(column(uid_of('a'), "file_name"), "a.pdf");
  EXPECT_FALSE(column(uid_of('a'), "thumbnail_path"));
  EXPECT_TRUE(capture.contains("的缩略图未被采纳: 本机没有 app_data_dir，字节无处落盘"));
  EXPECT_FALSE(std::filesystem::exists(db.data_dir() / "attachments/thumbnails"));

  // Other event types are not looked at; an empty client uid skips the whole block once.
  land(nlohmann::json::array({entry(uid_of('b'))}), "client-1", "member_deleted");
  land(nlohmann::json::array({entry(uid_of('c'))}), "client-1", "work_order_upsert");
  // Two entries in one block show that the message is logged per block and not per entry.
  land(nlohmann::json::array({entry(uid_of('d')), entry(uid_of('e'))}), "", "member_created", std::nullopt, "ev-9");
  // The one row is the first entry of this test; the uids ending in b, c, d and e added nothing.
  EXPECT_EQ(rows(), 1);
  auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[Sync] 事件 ev-9 带附件块却没有 client_uid，整块跳过（无法归属到任何客户）") !=
                                   std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace corvalen::test
