#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>

#include "commands/attachments/upload.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "domain/pool.hpp"
#include "platform/file_system.hpp"
#include "support/eventually.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "support/pictures.hpp"
#include "support/wide_text.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::invoke;
using test::PictureKind;

std::size_t files_under(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};
  test::TempDir sources;

  void SetUp() override {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("INSERT INTO members (id, name, client_uid) VALUES (5, '张三', 'cu-5'), (6, '李四', 'cu-6')"));
  }
  fs::path source(const std::string& name, const std::string& bytes) {
    auto p = sources.path() / name;
    test::write_file(p, bytes);
    return p;
  }
  test::IpcReply upload(json params) { return invoke(app, "upload_attachment", {{"params", std::move(params)}}); }
  json upload_ok(json params) {
    auto r = upload(std::move(params));
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  std::optional<std::string> column(const char* col, std::int64_t id) {
    auto c = account.connect();
    return *c.query_text(std::string("SELECT ") + col + " FROM attachments WHERE id = ?", id);
  }
  fs::path data(const std::string& relative) const { return account.data_dir() / relative; }
};

TEST_F(AttachmentsTest, SameBytesTwiceToOneMemberAreStoredAndCountedOnce) {
  log::Capture capture;
  auto first = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("合同.pdf", "%PDF-1.4 x")}});
  EXPECT_EQ(first["fileName"], "合同.pdf");
  EXPECT_EQ(first["fileType"], "pdf");
  EXPECT_EQ(first["fileSize"], 10);
  EXPECT_TRUE(first["thumbnailPath"].is_null());
  const std::string path = first["filePath"];
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(attachments/member/5/合同_\d{13}_[0-9a-f]{8}\.pdf)"))) << path;
  EXPECT_EQ(test::read_file(data(path)), "%PDF-1.4 x");

  // The same bytes under another name, purpose and timeline entry: the first record, unchanged.
  auto second = upload_ok({{"entityType", "member"},
                           {"entityId", 5},
                           {"filePath", source("copy.txt", "%PDF-1.4 x")},
                           {"purpose", "ai_source"},
                           {"description", "again"}});
  EXPECT_EQ(second, first);
  EXPECT_TRUE(capture.contains(fmt::format("[upload_attachment] Deduplicated: file {} already attached as #{}",
                                           (sources.path() / "copy.txt").string(), first["id"].get<std::int64_t>())));
  EXPECT_EQ(files_under(data("attachments/member/5")), 1u);

  // Listed once; a PDF waits for no AI reading (which cannot send it), so it is not counted as unread.
  auto count = invoke(app, "count_unparsed_items", {{"entityType", "member"}, {"entityId", 5}});
  EXPECT_EQ(count.value, 0);
  auto listed = invoke(app, "list_attachments", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["description"], nullptr);
  EXPECT_EQ(listed.value[0]["purpose"], "document");
  EXPECT_EQ(listed.value[0]["mimeType"], "application/pdf");

  // Another entity stores the same bytes again.
  auto other = upload_ok({{"entityType", "member"}, {"entityId", 6}, {"filePath", source("合同.pdf", "%PDF-1.4 x")}});
  EXPECT_NE(other["id"], first["id"]);
  EXPECT_NE(other["filePath"], first["filePath"]);
}

TEST_F(AttachmentsTest, PicturesGetAWebPThumbnailThatFitsTheBox) {
  struct Case {
    const char* name;
    PictureKind kind;
    int w, h;
    int tw, th;
    const char* type;
    const char* mime;
  };
  const Case cases[] = {
      {"wide.png", PictureKind::Png, 600, 300, 256, 128, "png", "image/png"},
      {"PHOTO.JPG", PictureKind::Jpeg, 300, 400, 192, 256, "jpg", "image/jpeg"},
      {"tiny.webp", PictureKind::Webp, 10, 20, 128, 256, "webp", "image/webp"},  // small pictures are enlarged
  };
  for (const auto& c : cases) {
    auto r = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source(c.name, test::picture_bytes(c.kind, c.w, c.h))}});
    EXPECT_EQ(r["fileType"], c.type) << c.name;
    EXPECT_TRUE(r["filePath"].get<std::string>().ends_with(std::string(".") + c.type)) << c.name;
    EXPECT_EQ(column("mime_type", r["id"]), c.mime);
    ASSERT_TRUE(r["thumbnailPath"].is_string()) << c.name;
    const std::string thumb = r["thumbnailPath"];
    EXPECT_TRUE(std::regex_match(thumb, std::regex(R"(attachments/thumbnails/[0-9a-f-]{36}\.webp)"))) << thumb;
    auto bytes = test::read_file(data(thumb));
    auto decoded = image::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(image::sniff_format({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
              image::Format::Webp);
    EXPECT_EQ(decoded->width, c.tw) << c.name;
    EXPECT_EQ(decoded->height, c.th) << c.name;
  }
}

// An upright phone photo is stored sideways with EXIF orientation 6; its thumbnail (which other
// devices get in sync events) stands upright: the left half of the sensor's rows is its top.
TEST_F(AttachmentsTest, ThumbnailOfAPhoneJpegStandsUpright) {
  auto jpeg = test::with_exif_orientation(test::encode_picture(PictureKind::Jpeg, test::red_left_blue_right(120, 60)), 6);
  auto r = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("IMG_0001.JPG", jpeg)}});
  ASSERT_TRUE(r["thumbnailPath"].is_string());
  auto bytes = test::read_file(data(r["thumbnailPath"]));
  auto thumb = image::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(thumb) << thumb.error().message;
  EXPECT_EQ(thumb->width, 128);
  EXPECT_EQ(thumb->height, 256);
  auto pixel = [&](int x, int y) { return &thumb->rgba[(static_cast<std::size_t>(y) * thumb->width + x) * 4]; };
  for (int x : {8, 64, 120}) {
    EXPECT_GT(pixel(x, 16)[0], 200) << x;  // red on top
    EXPECT_LT(pixel(x, 16)[2], 60) << x;
    EXPECT_LT(pixel(x, 240)[0], 60) << x;  // blue at the bottom
    EXPECT_GT(pixel(x, 240)[2], 200) << x;
  }
}

TEST_F(AttachmentsTest, TypesFollowTheSourceNameAndBrokenPicturesGoWithoutThumbnail) {
  {
    log::Capture capture;
    auto broken = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("fake.png", "not a png")}});
    EXPECT_TRUE(broken["thumbnailPath"].is_null());
    EXPECT_TRUE(capture.contains("缩略图生成失败（降级为原图）: 打开图片失败: "));
  }
  log::Capture quiet;
  auto heic = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("img.heic", "heic bytes")}});
  EXPECT_EQ(column("mime_type", heic["id"]), "application/octet-stream");
  EXPECT_TRUE(heic["thumbnailPath"].is_null());
  EXPECT_FALSE(quiet.contains("缩略图生成失败"));

  auto notes = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("notes", "plain")}});
  EXPECT_EQ(notes["fileType"], "unknown");
  EXPECT_EQ(column("mime_type", notes["id"]), std::nullopt);
  EXPECT_TRUE(std::regex_match(notes["filePath"].get<std::string>(), std::regex(R"(.*/notes_\d+_[0-9a-f]{8})")));

  auto renamed = upload_ok({{"entityType", "member"},
                            {"entityId", 5},
                            {"filePath", source("scan_001.tmp", "scan")},
                            {"fileNameOverride", "合同.pdf"}});
  EXPECT_EQ(renamed["fileName"], "合同.pdf");
  EXPECT_EQ(renamed["fileType"], "tmp");
  EXPECT_EQ(column("mime_type", renamed["id"]), "application/octet-stream");
  EXPECT_TRUE(renamed["filePath"].get<std::string>().ends_with(".tmp"));
}

// A file is stored as the user gave it; what the user should know of it comes back as a warning
// kind: an empty file, a picture cut off (a JPEG decodes with its missing part grey) or refused
// by its decoder. Whole pictures, documents and pictures of formats not read here carry none.
TEST_F(AttachmentsTest, EmptyFilesAndDamagedPicturesComeBackWithAWarning) {
  const std::string jpeg = test::picture_bytes(PictureKind::Jpeg, 300, 400);
  const std::string png = test::picture_bytes(PictureKind::Png, 300, 400);
  struct Case {
    const char* name;
    std::string bytes;
    json warning;
    bool thumbnail;
  };
  const Case cases[] = {
      {"whole.jpg", jpeg, nullptr, true},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "damaged_picture", true},
      {"cut.png", png.substr(0, png.size() / 2), "damaged_picture", false},
      {"empty.jpg", "", "empty_file", false},
      {"empty.txt", "", "empty_file", false},
      {"notes.txt", "身高172", nullptr, false},
      {"photo.heic", "heic bytes", nullptr, false},
  };
  log::Capture quiet;
  for (const auto& c : cases) {
    // Two empty files are the same bytes: the second goes to another client, not to the first's row.
    const int client = std::string_view(c.name) == "empty.txt" ? 5 : 6;
    auto r = upload_ok({{"entityType", "member"}, {"entityId", client}, {"filePath", source(c.name, c.bytes)}});
    EXPECT_EQ(r["warning"], c.warning) << c.name;
    EXPECT_EQ(r["thumbnailPath"].is_string(), c.thumbnail) << c.name;
    EXPECT_EQ(column("file_name", r["id"]), c.name);
  }
}

TEST_F(AttachmentsTest, ReadMarkAtUploadFollowsPurposeAndParsedAt) {
  auto ai = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("a", "1")}, {"purpose", "ai_source"}});
  EXPECT_TRUE(std::regex_match(*column("parsed_at", ai["id"]), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  auto empty = upload_ok(
      {{"entityType", "member"}, {"entityId", 5}, {"filePath", source("b", "2")}, {"purpose", "ai_source"}, {"parsedAt", ""}});
  EXPECT_EQ(column("parsed_at", empty["id"]), std::nullopt);
  auto given = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("c", "3")}, {"parsedAt", "read"}});
  EXPECT_EQ(column("parsed_at", given["id"]), "read");
  auto plain = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("d", "4")}, {"purpose", "contract"}});
  EXPECT_EQ(column("parsed_at", plain["id"]), std::nullopt);
  EXPECT_EQ(column("purpose", plain["id"]), "contract");
  EXPECT_EQ(column("purpose", given["id"]), "document");

  // The array form carries the nine members in their order.
  auto arr = upload_ok(json::array({"work_order_progress", 9, source("e", "5").string(), nullptr, "desc", 3, "document",
                                    nullptr, nullptr}));
  EXPECT_EQ(column("entity_type", arr["id"]), "work_order_progress");
  EXPECT_EQ(column("description", arr["id"]), "desc");
}

TEST_F(AttachmentsTest, SizeLimitIsOneHundredMebibytesInclusive) {
  auto at_limit = sources.path() / "big.bin";
  test::write_file(at_limit, "");
  fs::resize_file(at_limit, 104'857'600);
  auto r = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", at_limit.string()}});
  EXPECT_EQ(r["fileSize"], 104'857'600);

  auto over = sources.path() / "bigger.bin";
  test::write_file(over, "");
  fs::resize_file(over, 104'857'601);
  auto refused = upload({{"entityType", "member"}, {"entityId", 5}, {"filePath", over.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "文件超过 100MB 限制");
}

TEST_F(AttachmentsTest, RefusalsComeAsMessagesAndLeaveNothingBehind) {
  auto missing = (sources.path() / "nope.pdf").string();
  EXPECT_EQ(upload({{"entityType", "member"}, {"entityId", 5}, {"filePath", missing}}).value, "文件不存在: " + missing);

  // The entity type is a folder name: escapes and separators are refused before any file is touched.
  for (const char* bad : {"..", ".", "../outside", "a/b", "a\\b", ""}) {
    auto r = upload({{"entityType", bad}, {"entityId", 5}, {"filePath", source("x.pdf", "x").string()}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("附件所属类型不是合法的文件夹名")) << bad;
  }
  EXPECT_FALSE(fs::exists(account.data_dir() / "attachments"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "outside"));

  auto no_path = upload({{"entityType", "member"}, {"entityId", 5}});
  EXPECT_FALSE(no_path.ok);
  EXPECT_NE(no_path.value.get<std::string>().find("missing field `filePath`"), std::string::npos);

  // A failed insert removes the copy and the thumbnail it made.
  auto c = account.connect();
  ASSERT_TRUE(c.exec("CREATE TRIGGER block_insert BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto failed = upload({{"entityType", "member"},
                        {"entityId", 5},
                        {"filePath", source("p.png", test::picture_bytes(PictureKind::Png, 8, 8)).string()}});
  EXPECT_EQ(failed.value, "数据库插入失败: no");
  EXPECT_EQ(files_under(account.data_dir() / "attachments"), 0u);

  app.shared_pool->take();
  EXPECT_EQ(upload({{"entityType", "member"}, {"entityId", 5}, {"filePath", source("y.pdf", "y").string()}}).value,
            "配置错误: 数据库未初始化，请先登录");
}

// While its row is not committed an upload's copy and thumbnail exist only under temporary names in
// the incoming folder, so that a process ended then leaves nothing in an entity's folder; they
// reach their places with the commit. The insert is held up by a write lock of another connection.
TEST_F(AttachmentsTest, AnUploadReachesTheEntitysFolderOnlyWithItsRow) {
  const fs::path incoming = data("attachments") / kIncomingFolder;
  const fs::path folder = data("attachments/member/5");
  auto locker = account.connect();
  ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
  auto uploading = std::async(std::launch::async, [&] {
    return upload({{"entityType", "member"},
                   {"entityId", 5},
                   {"filePath", source("照片.png", test::picture_bytes(PictureKind::Png, 40, 30)).string()}});
  });
  // Both the copy and its thumbnail are written before the insert waits for the lock.
  ASSERT_TRUE(test::eventually([&] { return files_under(incoming) == 2; }));
  EXPECT_EQ(files_under(folder), 0u);
  EXPECT_EQ(files_under(data("attachments/thumbnails")), 0u);
  ASSERT_TRUE(locker.exec("COMMIT"));
  auto r = uploading.get();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(fs::is_regular_file(data(r.value["filePath"].get<std::string>())));
  EXPECT_TRUE(fs::is_regular_file(data(r.value["thumbnailPath"].get<std::string>())));
  EXPECT_EQ(files_under(incoming), 0u);
}

// The start removes what uploads of ended processes left in the incoming folder, and nothing an
// account's rows may point at: the folders are shared by every account of the computer.
TEST_F(AttachmentsTest, TheStartRemovesOnlyLeftoversOfEndedUploads) {
  auto stored = upload_ok({{"entityType", "member"},
                           {"entityId", 5},
                           {"filePath", source("p.png", test::picture_bytes(PictureKind::Png, 8, 8)).string()}});
  const fs::path incoming = data("attachments") / kIncomingFolder;
  const fs::path ended = incoming / ".合同_1_abcdef12.pdf.2147483646-1.tmp";  // no such process
  test::write_file(ended, "half a file");
  const fs::path running = platform::begin_temporary(incoming, "x.pdf");  // this process, under way
  test::write_file(running, "being written");
  const fs::path other_account = data("attachments/member/77/他人的_1_00000000.pdf");  // no row here
  test::write_file(other_account, "another account's attachment");

  temp_file_cleanup_task(account.data_dir());
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other_account));
  EXPECT_TRUE(fs::exists(data(stored["filePath"].get<std::string>())));
  EXPECT_TRUE(fs::exists(data(stored["thumbnailPath"].get<std::string>())));
  platform::end_temporary(running);
  temp_file_cleanup_task(account.data_dir());
  EXPECT_FALSE(fs::exists(running)) << "no longer under way";
}

// What the page copied into the uploads folder for an attachment goes once the attachment holds it
// (also when it turns out to be one already stored); a file the user chose elsewhere stays.
TEST_F(AttachmentsTest, AnUploadsCopyGoesOnceTheAttachmentHoldsIt) {
  auto copy = [&](const std::string& bytes) {
    auto r = invoke(app, "write_temp_file", {{"data", crypto::base64_encode(crypto::as_bytes(bytes))}, {"extension", "pdf"}});
    EXPECT_TRUE(r.ok) << r.value;
    return fs::path(r.value.get<std::string>());
  };
  const fs::path first = copy("%PDF-1.4 a");
  ASSERT_TRUE(fs::exists(first));
  auto stored = upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", first.string()}, {"fileNameOverride", "合同.pdf"}});
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(test::read_file(data(stored["filePath"].get<std::string>())), "%PDF-1.4 a");

  const fs::path again = copy("%PDF-1.4 a");
  EXPECT_EQ(upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", again.string()}})["id"], stored["id"]);
  EXPECT_FALSE(fs::exists(again));

  const fs::path chosen = source("自己的.pdf", "%PDF-1.4 b");
  upload_ok({{"entityType", "member"}, {"entityId", 5}, {"filePath", chosen.string()}});
  EXPECT_TRUE(fs::exists(chosen));
  // A refused upload keeps the copy for another try.
  const fs::path kept = copy("%PDF-1.4 c");
  EXPECT_FALSE(upload({{"entityType", "a/b"}, {"entityId", 5}, {"filePath", kept.string()}}).ok);
  EXPECT_TRUE(fs::exists(kept));
}

// The bounds of an attachment's texts (the name given to its file, its description, its purpose)
// and of the AI-read marks of attachments and notes: a text past its bound is refused with the
// field's name and limit and nothing is written (no row, no file); one at its bound is stored; a
// description stored past its bound reads back whole.
TEST_F(AttachmentsTest, ATextPastItsBoundIsRefusedWithItsNameAndNothingIsWritten) {
  using test::wide_text;
  {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("INSERT INTO attachments (id, entity_type, entity_id, file_name, file_path, file_type, file_size) "
                          "VALUES (1, 'member', 5, 'a.pdf', 'attachments/member/5/a.pdf', 'pdf', 1)"));
    ASSERT_TRUE(c.execute("INSERT INTO activity_logs (id, entity_type, entity_id, action_type, content) "
                          "VALUES (1, 'member', 5, '添加记录', '见面顺利')"));
  }
  int made = 0;
  auto upload_with = [&](const std::string& key) {
    return [&, key](const std::string& t) {
      // A file of its own bytes each time, so that no upload is taken for another's copy.
      ++made;
      json params = {{"entityType", "member"}, {"entityId", 5},
                     {"filePath", source(fmt::format("资料{}.pdf", made), fmt::format("%PDF-1.4 {}", made))}};
      params[key] = t;
      return json{{"params", params}};
    };
  };
  auto mark = [](json base) {
    return [base](const std::string& t) {
      json args = base;
      args["parsedAt"] = t;
      return args;
    };
  };
  auto query = [&](const std::string& sql) {
    auto v = account.connect().query_text(sql);
    return v && *v ? **v : std::string();
  };
  auto refusal = [](const std::string& message) {
    return json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + message}};
  };
  const std::string uploads = "SELECT COUNT(*) FROM attachments";
  const std::string marks = "SELECT coalesce(a.parsed_at, '-') || coalesce(l.parsed_at, '-') FROM attachments a, "
                            "activity_logs l WHERE a.id = 1 AND l.id = 1";
  struct Case {
    std::string command;
    std::function<json(const std::string&)> args;
    std::size_t bound;
    json refused;
    std::string written;
  };
  const std::vector<Case> cases = {
      // upload_attachment answers with plain texts.
      {"upload_attachment", upload_with("fileNameOverride"), 255, "文件名过长（最多 255 个字符）", uploads},
      {"upload_attachment", upload_with("description"), 500, "描述过长（最多 500 个字符）", uploads},
      {"upload_attachment", upload_with("purpose"), 100, "用途过长（最多 100 个字符）", uploads},
      {"upload_attachment", upload_with("parsedAt"), 100, "解析时间过长（最多 100 个字符）", uploads},
      {"update_attachment_description", [](auto& t) { return json{{"attachmentId", 1}, {"description", t}}; }, 500,
       refusal("描述过长（最多 500 个字符）"), "SELECT coalesce(description, '-') FROM attachments WHERE id = 1"},
      {"mark_attachment_parsed", mark({{"id", 1}}), 100, refusal("解析时间过长（最多 100 个字符）"), marks},
      {"mark_activity_log_parsed", mark({{"id", 1}}), 100, refusal("解析时间过长（最多 100 个字符）"), marks},
      {"mark_attachments_parsed_batch", mark({{"ids", {1}}}), 100, refusal("解析时间过长（最多 100 个字符）"), marks},
      {"mark_activity_logs_parsed_batch", mark({{"ids", {1}}}), 100, refusal("解析时间过长（最多 100 个字符）"), marks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.refused.dump());
    {
      // Each case writes at its bound what the next one must change again.
      auto conn = account.connect();
      ASSERT_TRUE(conn.execute("UPDATE attachments SET parsed_at = NULL"));
      ASSERT_TRUE(conn.execute("UPDATE activity_logs SET parsed_at = NULL"));
    }
    const auto before = query(c.written);
    const auto files = files_under(data("attachments"));
    auto refused = invoke(app, c.command, c.args(wide_text(c.bound + 1)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refused);
    EXPECT_EQ(query(c.written), before);
    EXPECT_EQ(files_under(data("attachments")), files);

    auto stored = invoke(app, c.command, c.args(wide_text(c.bound)));
    EXPECT_TRUE(stored.ok) << stored.wire;
    EXPECT_NE(query(c.written), before);
  }
  EXPECT_EQ(query("SELECT file_name FROM attachments WHERE id = 2"), wide_text(255));

  const std::string long_text = wide_text(3000);
  ASSERT_TRUE(account.connect().execute("UPDATE attachments SET description = ? WHERE id = 1", long_text));
  auto listed = invoke(app, "list_attachments", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_TRUE(listed.ok) << listed.wire;
  bool found = false;
  for (const auto& a : listed.value) found = found || (a["id"] == 1 && a["description"] == long_text);
  EXPECT_TRUE(found) << "the description stored past its bound reads back whole";
}

}  // namespace
}  // namespace corvalen
