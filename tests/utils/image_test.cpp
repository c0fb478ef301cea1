#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "support/pictures.hpp"
#include "utils/image.hpp"

namespace corvalen::image {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A JPEG Huffman table whose counts add up to more than 256 symbols is refused as damaged instead
// of reaching the decoder, which would write past its table (found by fuzzing).
TEST(ImageDecode, JpegWithOversizedHuffmanTableIsRefused) {
  const std::string good = test::picture_bytes(test::PictureKind::Jpeg, 8, 8);
  auto img = decode(bytes_of(good));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 8);
  EXPECT_EQ(img->height, 8);

  std::string bad = good;
  auto dht = bad.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  // The first table's 16 counts: the class/id byte follows the marker and the length.
  for (std::size_t i = 0; i < 16; ++i) bad[dht + 5 + i] = static_cast<char>(0x20);
  auto refused = decode(bytes_of(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad Huffman table in JPEG data");
}

}  // namespace
}  // namespace corvalen::image
