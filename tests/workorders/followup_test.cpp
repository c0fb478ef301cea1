// Manual follow-ups through the dispatcher: the record and its number on the work order's
// timeline, the work order's new updated_at, the images copied under the record's folder with
// their attachment rows, and what is written when the images cannot be stored.
#include <regex>

#include "progress_fixture.hpp"
#include "support/pictures.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Adds follow-ups to the fixture's work order and checks each one in the reply, in the database
// rows and, for images, in the files on disk. The record is what counts: pictures that cannot be
// read or stored are dropped without failing the command. The image tests write their sources with
// picture() first, then pass the paths to follow_up and look the copies up by the id of the
// returned record.
class Followups : public test::ProgressWork {};

TEST_F(Followups, RecordsAreNumberedOnTheTimelineAndStampTheWorkOrder) {
  auto first = follow_up(order, "");
  ASSERT_TRUE(first.ok) << first.wire;
  const std::string time = first.value["recordTime"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  // ordered_json keeps the members as inserted, where plain json would sort them by key, so
  // comparing the dumps also checks their order. The id and the time are taken from the reply
  // because they are not known beforehand.
  const nlohmann::ordered_json want = {{"id", first.value["id"]}, {"matchWorkOrderId", order}, {"recordTime", time},
                                       {"rawInputText", ""}, {"extractedProgress", nullptr}, {"aiAdvice", nullptr},
                                       {"aiScript", nullptr}, {"scoreDelta", 0}, {"isAiGenerated", false}};
  EXPECT_EQ(first.wire, want.dump()) << "the record form, members in their order";
  EXPECT_EQ(stamp(order), "NULL|" + time) << "updated_at is the record's time";

  auto second = follow_up(order, "周六一起看了电影");
  ASSERT_TRUE(second.ok) << second.wire;
  // An empty content stays an empty text, seen as nothing between the bars, and is not turned into
  // NULL.
  EXPECT_EQ(records(order), (std::vector<std::string>{"1|0||NULL|0", "2|0|周六一起看了电影|NULL|0"}));
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT progress_uid) FROM match_progress_records WHERE match_work_order_id = ?", order),
            2);
  // The join needs both the uid and the id to agree, so a record with a wrong uid would drop the
  // count below 2.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM match_progress_records p JOIN match_work_orders o ON "
                    "o.work_order_uid = p.work_order_uid AND o.id = p.match_work_order_id WHERE o.id = ?",
                    order),
            2)
      << "each record carries the work order's uid";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "attachments" / "work_order_progress"))
      << "no images, no folder";

  auto timeline = call("get_match_progress_records", {{"workOrderId", order}});
  ASSERT_TRUE(timeline.ok) << timeline.wire;
  ASSERT_EQ(timeline.value.size(), 2u);
  // Either place is accepted, so the test does not tie the timeline to one sort order.
  EXPECT_TRUE(timeline.value[0] == first.value || timeline.value[1] == first.value)
      << "the page's timeline holds the record as it was returned: " << timeline.wire;
}

TEST_F(Followups, ImagesAreCopiedUnderTheRecordsFolderWithTheirRows) {
  const std::string png = test::picture_bytes(test::PictureKind::Png, 8, 6);
  const std::string upper = picture("聊天.PNG", png);
  const std::string jpeg = test::picture_bytes(test::PictureKind::Jpeg, 5, 5);
  // This JPEG has no extension, so its type can only come from the bytes.
  const std::string bare = picture("截图", jpeg);
  const std::string missing = (pictures / "gone.jpg").string();
  const std::string text = picture("notes.png", "not really a picture");

  // The list positions are 0 to 4. Positions 1 (missing) and 3 (text) drop out, and the others
  // keep 0, 2 and 4 instead of being renumbered.
  auto r = follow_up(order, "见面顺利", {upper, missing, bare, text, upper});
  ASSERT_TRUE(r.ok) << r.wire;
  const std::int64_t id = r.value["id"];
  EXPECT_EQ(r.value.size(), 9u) << "the record says nothing about its images";

  auto rows = attachments_of(id);
  ASSERT_EQ(rows.size(), 3u) << "the missing file and the text file are skipped";
  const std::string folder = fmt::format("attachments/work_order_progress/{}/", id);
  const std::vector<std::tuple<std::string, int, std::string, std::size_t>> want = {
      {"聊天.PNG", 0, "png", png.size()}, {"截图", 2, "jpg", jpeg.size()}, {"聊天.PNG", 4, "png", png.size()}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, position, type, size] = want[i];
    std::smatch m;
    // A row reads name|path|type|size, and the stored file name is digits, the position, eight hex
    // digits and the detected type. For the second row that means "-2-" and ".jpg". The first
    // group captures the source's own name, the second the path relative to the data folder.
    const std::regex shape(fmt::format(R"(([^|]*)\|({}\d+-{}-[0-9a-f]{{8}}\.{})\|{}\|{})", folder, position, type, type, size));
    ASSERT_TRUE(std::regex_match(rows[i], m, shape)) << rows[i];
    EXPECT_EQ(m[1], name);
    const auto stored = data_dir() / m[2].str();
    EXPECT_EQ(file_bytes(stored), i == 1 ? jpeg : png) << stored;
  }
  EXPECT_NE(rows[0], rows[2]) << "the same source twice gives two copies";
  EXPECT_EQ(file_bytes(upper), png) << "sources are left as they were";
}

TEST_F(Followups, WhenTheImageFolderCannotBeMadeTheRecordStillStands) {
  std::filesystem::create_directories(data_dir() / "attachments");
  // The temporary stream closes at the end of the statement, so the plain file is in place before
  // the command tries to make a folder of the same name.
  std::ofstream(data_dir() / "attachments" / "work_order_progress") << "a file where the folder belongs";
  auto r = follow_up(order, "发了照片", {picture("a.jpg", test::picture_bytes(test::PictureKind::Jpeg, 4, 4))});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(records(order), (std::vector<std::string>{"1|0|发了照片|NULL|0"}));
  EXPECT_TRUE(attachments_of(r.value["id"]).empty());
  EXPECT_EQ(count("attachments"), 0);
}

}  // namespace
}  // namespace corvalen
