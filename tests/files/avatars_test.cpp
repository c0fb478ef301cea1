#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/ipc.hpp"
#include "support/pictures.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::invoke;

class AvatarsTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  test::TestApp app;  // no account database: avatars need none
  fs::path data = home.path() / "com.vantlor.engine";
  const std::string png = test::picture_bytes(test::PictureKind::Png, 6, 4);
  const std::string png64 = crypto::base64_encode(crypto::as_bytes(png));

  fs::path store(const std::string& filename, const std::string& base64, const std::string& entity_type) {
    auto r = invoke(app, "upload_avatar", {{"filename", filename}, {"base64Data", base64}, {"entityType", entity_type}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.ok ? fs::path(r.value.get<std::string>()) : fs::path();
  }
};

TEST_F(AvatarsTest, FolderFollowsTheEntityTypeAndTheNameOnlyTheExtension) {
  struct Case {
    const char* filename;
    const char* entity_type;
    const char* folder;
    const char* ext;
  };
  const Case cases[] = {
      {"me.PNG", "matchmakers", "avatars/matchmakers", "png"},
      {"a.b.WebP", "Matchmakers", "avatars/members", "webp"},
      {"noext", "matchmaker", "avatars/members", "jpg"},
      {".png", "members", "avatars/members", "jpg"},
      {"C:\\Users\\x\\face.JPEG", "", "avatars/members", "jpeg"},
      {"../../evil.png", "members", "avatars/members", "png"},
      {"dot.", "members", "avatars/members", ""},
  };
  for (const auto& c : cases) {
    auto p = store(c.filename, png64, c.entity_type);
    EXPECT_EQ(p.parent_path(), data / c.folder) << c.filename;
    EXPECT_TRUE(std::regex_match(p.filename().string(),
                                 std::regex(std::string("[0-9a-f-]{36}\\.") + c.ext)))
        << c.filename << " -> " << p;
    EXPECT_EQ(test::read_file(p), png);
  }
}

// Beside the avatar, written as it came, its small copy for the lists: "thumbnails/{uuid}.webp",
// upright and within 256 pixels; a picture already that small keeps its size.
TEST_F(AvatarsTest, AnAvatarGetsAnUprightSmallCopyBesideItAndIsKeptWhole) {
  // A phone photo stored sideways (red left, blue right) with EXIF orientation 6: upright it is
  // 300 wide and 600 high, red on top.
  const std::string photo = test::with_exif_orientation(
      test::encode_picture(test::PictureKind::Jpeg, test::red_left_blue_right(600, 300)), 6);
  struct Case {
    std::string bytes;
    int width, height;
  };
  const Case cases[] = {{photo, 128, 256}, {png, 6, 4}};
  for (const auto& c : cases) {
    const fs::path avatar = store("face.jpg", crypto::base64_encode(crypto::as_bytes(c.bytes)), "members");
    EXPECT_EQ(test::read_file(avatar), c.bytes);
    const fs::path small = avatar.parent_path() / "thumbnails" / (avatar.stem().string() + ".webp");
    const std::string webp = test::read_file(small);
    auto decoded = image::decode(crypto::as_bytes(webp));
    ASSERT_TRUE(decoded) << small;
    EXPECT_EQ(image::sniff_format(crypto::as_bytes(webp)), image::Format::Webp);
    EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(c.width, c.height));
    if (c.width == 128) {
      auto at = [&](int x, int y) { return decoded->rgba[static_cast<std::size_t>((y * decoded->width + x) * 4)]; };
      EXPECT_GT(at(64, 20), 200);   // red on top
      EXPECT_LT(at(64, 236), 60);   // blue below
    }
  }
}

TEST_F(AvatarsTest, DataUrlPrefixAndBlanksAreDroppedAndStrictBase64IsRequired) {
  log::Capture capture;
  auto plain = store("a.png", png64, "members");
  auto prefixed = store("a.png", "data:image/png;base64, " + png64 + "\n", "members");
  EXPECT_NE(plain, prefixed);
  EXPECT_EQ(test::read_file(prefixed), png);
  EXPECT_TRUE(capture.contains(fmt::format("头像已保存: {} ({} bytes)", prefixed.string(), png.size())));

  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG9="}) {
    auto r = invoke(app, "upload_avatar", {{"filename", "a.png"}, {"base64Data", bad}, {"entityType", "members"}});
    EXPECT_EQ(r.value["error"], "UNKNOWN_ERROR") << bad;
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("错误: Base64 解码失败: ")) << bad;
  }
}

// Bytes that do not decode as a picture are refused before anything is stored: text posing as a
// PNG, nothing at all, a picture cut short, a HEIC photo.
TEST_F(AvatarsTest, BytesThatAreNoPictureAreRefusedAndNothingIsStored) {
  struct Case {
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"PATH=/usr/bin\nCORVALEN_TOKEN=abc\n", "不是能识别的图片格式"},
      {"", "不是能识别的图片格式"},
      {png.substr(0, png.size() / 2), "图片数据已损坏"},
      // A phone's photo in a format not read here is named, so that the user knows what to convert.
      {std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(40, '\0'),
       "HEIC 格式的图片无法读取，请转换为 JPG 或 PNG 后重试"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, "upload_avatar",
                    {{"filename", "face.png"},
                     {"base64Data", crypto::base64_encode(crypto::as_bytes(c.bytes))},
                     {"entityType", "members"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["error"], "UNKNOWN_ERROR") << r.wire;
    EXPECT_EQ(r.value["message"], fmt::format("错误: 不是可读取的图片 face.png: {}", c.reason)) << r.wire;
  }
  EXPECT_TRUE(fs::is_empty(data / "avatars/members"));
}

}  // namespace
}  // namespace corvalen
