#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "utils/crypto.hpp"
#include "support/pictures.hpp"
#include "utils/image.hpp"

namespace corvalen::image {
namespace {

using test::PictureKind;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The largest difference of any channel between two pictures of the same size.
int max_difference(const Image& a, const Image& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) most = std::max(most, std::abs(a.rgba[i] - b.rgba[i]));
  return most;
}

// A gradient whose red and green are multiples of 17, so that the GIF palette holds it exactly.
Image palette_gradient(int width, int height) {
  Image img = test::gradient(width, height);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    for (int c = 0; c < 2; ++c) img.rgba[i + c] = static_cast<std::uint8_t>((img.rgba[i + c] + 8) / 17 * 17);
  return img;
}

void put_be(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}
void put_le(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The same file claiming 20000 x 20000 pixels (four times the limit) in its header, with whatever
// each format needs to stay well-formed up to the pixels.
std::string claiming_huge_size(PictureKind kind, std::string file) {
  switch (kind) {
    case PictureKind::Jpeg: {  // SOF0: marker, length, precision, height, width
      const std::size_t sof = file.find("\xFF\xC0");
      put_be(file, sof + 5, 20000, 2);
      put_be(file, sof + 7, 20000, 2);
      break;
    }
    case PictureKind::Png: {  // IHDR's width and height, then its CRC over type and data
      put_be(file, 16, 20000, 4);
      put_be(file, 20, 20000, 4);
      put_be(file, 29, crc32(std::string_view(file).substr(12, 17)), 4);
      break;
    }
    case PictureKind::Gif:  // the logical screen
      put_le(file, 6, 20000, 2);
      put_le(file, 8, 20000, 2);
      break;
    case PictureKind::Bmp:
      put_le(file, 18, 20000, 4);
      put_le(file, 22, 20000, 4);
      break;
    case PictureKind::Webp:  // a lossless header of 16384 x 16384, the format's largest
      file = std::string("RIFF\x12\x00\x00\x00WEBPVP8L\x05\x00\x00\x00\x2f\xff\xff\xff\x0f\x00", 26);
      break;
  }
  return file;
}

struct FormatCase {
  PictureKind kind;
  Format format;
  int tolerance;  // lossy formats come back close to the source, the others exactly
};

constexpr std::array kFormats = {
    FormatCase{PictureKind::Jpeg, Format::Jpeg, 24}, FormatCase{PictureKind::Png, Format::Png, 0},
    FormatCase{PictureKind::Gif, Format::Gif, 0},    FormatCase{PictureKind::Bmp, Format::Bmp, 0},
    FormatCase{PictureKind::Webp, Format::Webp, 24},
};

// Each format decodes to the picture it was written from; the same file claiming too many pixels is
// refused from its header; a damaged or cut file is refused as damaged. The odd sizes make rows
// whose length is not a multiple of 4 bytes.
TEST(ImageDecode, EachFormatDecodesRefusesTooManyPixelsAndDamage) {
  const Image source = palette_gradient(37, 23);
  for (const auto& c : kFormats) {
    SCOPED_TRACE(format_extension(c.format));
    const std::string file = test::encode_picture(c.kind, source);
    ASSERT_EQ(sniff_format(bytes_of(file)), c.format);
    auto img = decode(bytes_of(file));
    ASSERT_TRUE(img) << img.error().message;
    ASSERT_EQ(img->width, 37);
    ASSERT_EQ(img->height, 23);
    EXPECT_LE(max_difference(*img, source), c.tolerance);

    auto huge = decode(bytes_of(claiming_huge_size(c.kind, file)));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ErrorKind::TooLarge) << huge.error().message;
    // A lower limit is held the same way, to the pixel.
    EXPECT_TRUE(decode(bytes_of(file), 37 * 23));
    auto over = decode(bytes_of(file), 37 * 23 - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::TooLarge) << over.error().message;

    // Cut inside the header, well before the first pixel.
    auto cut = decode(bytes_of(file.substr(0, 20)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Damaged) << cut.error().message;
  }
}

// Damage past the header: the decoders that check their data refuse it, with the module's kind.
TEST(ImageDecode, DamagedDataIsRefusedAsDamaged) {
  const Image source = test::gradient(40, 30);
  std::string png = test::encode_picture(PictureKind::Png, source);
  png[png.find("IDAT") + 6] ^= 0x55;  // the CRC no longer matches
  std::string gif = test::encode_picture(PictureKind::Gif, source);
  gif.resize(gif.size() / 2);  // the frame's data ends early
  std::string bmp = test::encode_picture(PictureKind::Bmp, source);
  bmp.resize(bmp.size() - 1);  // the last row lacks a byte
  std::string webp = test::encode_picture(PictureKind::Webp, source);
  webp.resize(webp.size() - 10);
  for (const std::string& file : {png, gif, bmp, webp}) {
    auto img = decode(bytes_of(file));
    ASSERT_FALSE(img) << format_extension(*sniff_format(bytes_of(file)));
    EXPECT_EQ(img.error().kind, ErrorKind::Damaged) << img.error().message;
  }
  auto unknown = decode(bytes_of("not a picture at all"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Unsupported);
}

// The check of bytes offered as a picture: every format read here passes with its size; bytes that
// only start like a picture, text, nothing, and too many pixels are refused by kind.
TEST(PictureCheck, PassesWhatDecodesAndRefusesTheRestByKind) {
  const Image source = test::gradient(21, 13);
  for (const auto& c : kFormats) {
    const std::string file = test::encode_picture(c.kind, source);
    auto info = check_picture(bytes_of(file));
    ASSERT_TRUE(info) << format_extension(c.format) << ": " << info.error().message;
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, 21);
    EXPECT_EQ(info->height, 13);
  }
  const std::string png = test::encode_picture(PictureKind::Png, source);
  struct Refused {
    const char* what;
    std::string bytes;
    ErrorKind kind;
  };
  const Refused refused[] = {
      {"a text file", "API_TOKEN=secret\nHOME=/root\n", ErrorKind::Unsupported},
      {"no bytes", "", ErrorKind::Unsupported},
      {"a PNG signature before text", png.substr(0, 8) + "just some words after the signature", ErrorKind::Damaged},
      {"a PNG cut in its pixels", png.substr(0, png.size() - 20), ErrorKind::Damaged},
      {"a PNG claiming 20000 x 20000", claiming_huge_size(PictureKind::Png, png), ErrorKind::TooLarge},
  };
  for (const auto& r : refused) {
    auto info = check_picture(bytes_of(r.bytes));
    ASSERT_FALSE(info) << r.what;
    EXPECT_EQ(info.error().kind, r.kind) << r.what << ": " << info.error().message;
  }
}

// Found by fuzzing the former decoder: a Huffman table whose counts add up to more than 256
// symbols made it write past its table. Refused as damaged, with no sanitizer report.
TEST(ImageDecode, JpegWithOversizedHuffmanTableIsRefused) {
  auto file = crypto::base64_decode(
      "/9j/4AAQSkZJRgABAQAAAQABAAD/2wCEAAYEBQYFBAYGBQYdBwYIChAKKwkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSop"
      "GR8tMC0oMCUoKSgBBwcHCggKEwoKEygaFhooKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKP/A"
      "ABEIAAMABQMBIgACEQEDEQH/xAGiAAABBQEBAQEBAQAAAAAAAAAAAQIDBAUGBwgJCgsQAAIBAwMCj9yP/9k=");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 218u);
  auto img = decode(*file);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().kind, ErrorKind::Damaged) << img.error().message;
}

// GIF: the rows of an interlaced frame come back in picture order, the transparent index leaves
// its pixels transparent, and a frame reaching past the logical screen widens the canvas.
TEST(ImageDecode, GifInterlacingTransparencyAndFramePlacement) {
  const Image source = palette_gradient(11, 19);
  auto interlaced = decode(bytes_of(test::encode_picture(PictureKind::Gif, source, true)));
  ASSERT_TRUE(interlaced) << interlaced.error().message;
  EXPECT_EQ(max_difference(*interlaced, source), 0);

  // 3 x 2 screen, global table {black, white}; a graphic control extension making index 1
  // transparent; a 4 x 1 frame at (1, 1) of pixels 0 1 0 1.
  const std::string gif("GIF89a\x03\x00\x02\x00\x80\x00\x00"
                        "\x00\x00\x00\xff\xff\xff"
                        "\x21\xf9\x04\x01\x00\x00\x01\x00"
                        "\x2c\x01\x00\x01\x00\x04\x00\x01\x00\x00"
                        "\x02\x03\x44\xac\x00\x00\x3b",
                        44);
  auto placed = decode(bytes_of(gif));
  ASSERT_TRUE(placed) << placed.error().message;
  ASSERT_EQ(placed->width, 5);
  ASSERT_EQ(placed->height, 2);
  auto alpha = [&](int x, int y) { return placed->rgba[(static_cast<std::size_t>(y) * 5 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // outside the frame
  EXPECT_EQ(alpha(1, 1), 255);
  EXPECT_EQ(alpha(2, 1), 0);  // the transparent index
  EXPECT_EQ(alpha(3, 1), 255);
  EXPECT_EQ(alpha(4, 1), 0);
}

// BMP variants beyond the 24-bit file: a top-down 32-bit file with bit fields and alpha in a
// 124-byte header, an 8-bit and a 1-bit palette file; RLE is refused as unsupported.
TEST(ImageDecode, BmpPaletteBitFieldsAndTopDown) {
  auto header = [](std::uint32_t info, int width, int height, int bpp, std::uint32_t compression,
                   std::uint32_t palette) {
    std::string h(14 + info, '\0');
    h[0] = 'B', h[1] = 'M';
    put_le(h, 10, 14 + info + palette * 4, 4);
    put_le(h, 14, info, 4);
    put_le(h, 18, static_cast<std::uint32_t>(width), 4);
    put_le(h, 22, static_cast<std::uint32_t>(height), 4);
    put_le(h, 26, 1, 2);
    put_le(h, 28, static_cast<std::uint32_t>(bpp), 2);
    put_le(h, 30, compression, 4);
    put_le(h, 46, palette, 4);
    return h;
  };
  // 2 x 2, top-down, BI_BITFIELDS with masks for B G R A in byte order.
  std::string v5 = header(124, 2, -2, 32, 3, 0);
  put_le(v5, 54, 0x0000FF00, 4);  // red in the second byte
  put_le(v5, 58, 0x00FF0000, 4);  // green in the third
  put_le(v5, 62, 0xFF000000, 4);  // blue in the fourth
  put_le(v5, 66, 0x000000FF, 4);  // alpha in the first
  v5 += std::string("\x80\x10\x20\x30" "\xff\x40\x50\x60" "\x00\x00\x00\x00" "\x01\x02\x03\x04", 16);
  auto img = decode(bytes_of(v5));
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0xff, 0, 0, 0, 0, 2, 3, 4, 1}));

  // 3 x 2, bottom-up, 8-bit with a three-colour palette; index 7 lies outside it (black).
  std::string pal8 = header(40, 3, 2, 8, 0, 3);
  pal8 += std::string("\x00\x00\xff\x00" "\x00\xff\x00\x00" "\xff\x00\x00\x00", 12);  // red, green, blue
  pal8 += std::string("\x02\x07\x00\x00" "\x00\x01\x02\x00", 8);                      // bottom row first
  img = decode(bytes_of(pal8));
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,  //
                                                  0, 0, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255}));

  // 10 x 1, 1-bit: bits 1011001110, high bit first.
  std::string pal1 = header(40, 10, 1, 1, 0, 2);
  pal1 += std::string("\x00\x00\x00\x00" "\xff\xff\xff\x00", 8);
  pal1 += std::string("\xb3\x80\x00\x00", 4);
  img = decode(bytes_of(pal1));
  ASSERT_TRUE(img) << img.error().message;
  std::string bits;
  for (int x = 0; x < 10; ++x) bits += img->rgba[x * 4] ? '1' : '0';
  EXPECT_EQ(bits, "1011001110");

  // 1 x 1, BI_BITFIELDS after a 40-byte header, red taking all 32 bits: all ones is full red.
  std::string wide = header(40, 1, 1, 32, 3, 0);
  wide.resize(66);
  put_le(wide, 10, 66, 4);
  put_le(wide, 54, 0xFFFFFFFF, 4);
  wide += std::string("\xff\xff\xff\xff", 4);
  img = decode(bytes_of(wide));
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));

  std::string rle = header(40, 2, 2, 8, 1, 0) + std::string(16, '\0');
  auto refused = decode(bytes_of(rle));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
}

// The AI copies: JPEG at the quality asked for, alpha blended over white, baseline (SOF0).
TEST(ImageEncode, JpegBlendsOverWhiteAndDecodesBack) {
  Image img = test::gradient(64, 48);
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 0;
  auto jpeg = encode_jpeg(img, 75);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  const std::string file(jpeg->begin(), jpeg->end());
  EXPECT_NE(file.find("\xFF\xC0"), std::string::npos);
  auto back = decode(*jpeg);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->width, 64);
  ASSERT_EQ(back->height, 48);
  for (std::size_t i = 0; i < back->rgba.size(); ++i) ASSERT_GE(back->rgba[i], 250) << i;
}

}  // namespace
}  // namespace corvalen::image
