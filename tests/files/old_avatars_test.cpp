// Avatars stored before the small copies were made get theirs in the background after a login: the
// same upright WebP within 256 pixels that upload_avatar writes, at the address the page's lists
// load ("thumbnails/{uuid}.webp" beside the avatar). An avatar_url that names a file outside the
// two avatar folders gets no copy written anywhere, and a copy already there is left as it is.
#include <filesystem>

#include "clients/clients_fixture.hpp"
#include "platform/paths.hpp"
#include "support/eventually.hpp"
#include "support/pictures.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

class OldAvatars : public test::Agency {
 protected:
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test::write_file(p, bytes);
  }
  static fs::path small_copy_of(const fs::path& avatar) {
    return avatar.parent_path() / "thumbnails" / (avatar.stem().string() + ".webp");
  }
  // The copy decoded, or a test failure.
  static image::Image decoded(const fs::path& copy) {
    const std::string webp = test::read_file(copy);
    EXPECT_EQ(image::sniff_format(crypto::as_bytes(webp)), image::Format::Webp) << copy;
    auto img = image::decode(crypto::as_bytes(webp));
    EXPECT_TRUE(img) << copy;
    return img ? *img : image::Image{};
  }
};

TEST_F(OldAvatars, AnAvatarStoredWithoutItsSmallCopyGetsItAfterTheLogin) {
  login_admin();
  const std::int64_t owner = admin().matcher_db_id;
  const fs::path data = *platform::app_data_dir();
  // A phone photo kept sideways (red left, blue right) with EXIF orientation 6: upright it is 300
  // wide and 600 high, red on top.
  const fs::path client = data / "avatars/members/3f2a9c1e-7b4d-4e1a-9c2b-5d6e7f809101.jpg";
  write(client, test::with_exif_orientation(
                    test::encode_picture(test::PictureKind::Jpeg, test::red_left_blue_right(600, 300)), 6));
  const fs::path own = data / "avatars/matchmakers/0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9.png";
  write(own, test::picture_bytes(test::PictureKind::Png, 1000, 250));
  // One whose copy exists, and pictures outside the avatar folders or not named as stored.
  const fs::path copied = data / "avatars/members/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.png";
  write(copied, test::picture_bytes(test::PictureKind::Png, 300, 300));
  write(small_copy_of(copied), "the copy made at upload");
  const fs::path outside = data / "attachments/member/1/11111111-2222-4333-8444-555555555555.png";
  write(outside, test::picture_bytes(test::PictureKind::Png, 300, 300));
  const fs::path unnamed = data / "avatars/members/face.png";
  write(unnamed, test::picture_bytes(test::PictureKind::Png, 300, 300));

  const std::string urls[] = {client.string(), copied.string(), outside.string(), unnamed.string(),
                              (data / "avatars/members/../members/" / client.filename()).string(),
                              "https://example.com/ffffffff-ffff-4fff-8fff-ffffffffffff.png"};
  for (const auto& url : urls) {
    const auto id = add(owner, {{"name", "陈小姐"}});
    ASSERT_GT(id, 0);
    exec("UPDATE members SET avatar_url = ? WHERE id = ?", url, id);
  }
  exec("UPDATE matchmakers SET avatar_url = ? WHERE id = ?", own.string(), owner);
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));

  log::Capture capture;
  login_admin();
  ASSERT_TRUE(test::eventually([&] { return capture.contains("已为 2 个早先保存的头像补写缩略图"); }));

  const image::Image upright = decoded(small_copy_of(client));
  EXPECT_EQ(std::pair(upright.width, upright.height), std::pair(128, 256));
  auto red_at = [&](int x, int y) { return upright.rgba.at(static_cast<std::size_t>((y * upright.width + x) * 4)); };
  EXPECT_GT(red_at(64, 20), 200) << "red on top";
  EXPECT_LT(red_at(64, 236), 60) << "blue below";
  const image::Image wide = decoded(small_copy_of(own));
  EXPECT_EQ(std::pair(wide.width, wide.height), std::pair(256, 64));

  EXPECT_EQ(test::read_file(small_copy_of(copied)), "the copy made at upload");
  EXPECT_FALSE(fs::exists(outside.parent_path() / "thumbnails"));
  EXPECT_FALSE(fs::exists(small_copy_of(unnamed)));

}

}  // namespace
}  // namespace corvalen
