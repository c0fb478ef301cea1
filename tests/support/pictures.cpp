/*
 * Makes small pictures in memory and turns them into encoded file bytes for tests. An image::Image
 * with four bytes per pixel, row by row from the top, goes through encode_picture, which hands it
 * to the writer for the wanted format. noisy_png_bytes skips that path and gives three-byte pixels
 * straight to png_of, while with_exif_orientation works on finished JPEG bytes. Encoder failures
 * are thrown as std::runtime_error, so a test does not go on with a broken picture.
 */
#include "support/pictures.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <gif_lib.h>
#include <png.h>

namespace corvalen::test {
namespace {

// `pixels` must hold width * height tightly packed pixels, of 4 bytes with `alpha` and 3 without;
// the row stride of 0 passed below tells libpng so.
std::string png_of(const std::uint8_t* pixels, int width, int height, bool alpha) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only reports in `size` how much memory the second
  // call needs.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels, 0, nullptr))
    throw std::runtime_error(std::string("PNG sizing failed: ") + png.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels, 0, nullptr))
    throw std::runtime_error(std::string("PNG writing failed: ") + png.message);
  // The second call sets `size` to the bytes really written, so anything beyond them is cut off.
  out.resize(size);
  return out;
}

// giflib's write callback: UserData is the string whose address gif_of gave to EGifOpen. Returning
// less than `size` would count as a failed write.
int append_gif(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  return size;
}

std::string gif_of(const image::Image& picture, bool interlaced) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_gif, &error);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  // The high four bits of a palette index are the red level and the low four the green; times 17,
  // levels 0 to 15 span 0 to 255. Index 0x5A is red 85, green 170.
  for (int i = 0; i < 256; ++i) map->Colors[i] = {static_cast<GifByteType>((i >> 4) * 17), static_cast<GifByteType>((i & 15) * 17), 128};
  bool ok = EGifPutScreenDesc(gif, picture.width, picture.height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, picture.width, picture.height, interlaced, nullptr) == GIF_OK;
  // Rows must reach giflib in the order they are stored. With 8 rows the four passes write 0, then
  // 4, then 2 and 6, then 1, 3, 5 and 7.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  std::vector<GifPixelType> line(static_cast<std::size_t>(picture.width));
  for (int pass = 0; ok && pass < (interlaced ? 4 : 1); ++pass) {
    for (int y = interlaced ? kStart[pass] : 0; ok && y < picture.height; y += interlaced ? kStep[pass] : 1) {
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
        // Rounds to the nearest level: red 100 gives 108 / 17 = 6, shown as 102. Even 255 gives
        // 15, so each level fits its four bits.
        line[x] = static_cast<GifPixelType>(((p[0] + 8) / 17) << 4 | (p[1] + 8) / 17);
      }
      ok = EGifPutLine(gif, line.data(), picture.width) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  // The close comes first in the condition, so the handle is released even when an earlier write
  // failed.
  if (EGifCloseFile(gif, &error) != GIF_OK || !ok) throw std::runtime_error("GIF writing failed");
  return out;
}

// Lowest byte first, as BMP wants: 54 in 4 bytes is 36 00 00 00 in hex.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string bmp_of(const image::Image& picture) {
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, and 18 / 4 * 4 gives 16.
  const std::uint32_t stride = (static_cast<std::uint32_t>(picture.width) * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = stride * static_cast<std::uint32_t>(picture.height);
  std::string out = "BM";
  // The pixels start after 54 bytes, a 14-byte file header and a 40-byte info header.
  put_le(out, 54 + pixels, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  for (std::uint32_t v : {40u, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height)})
    put_le(out, v, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  // A positive height in the header means the bottom row is stored first.
  for (int y = picture.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
      row += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
    }
    row.resize(stride, '\0');
    out += row;
  }
  return out;
}

template <typename T>
std::string as_string(const std::expected<std::vector<std::uint8_t>, T>& bytes) {
  if (!bytes) throw std::runtime_error("encoding failed: " + bytes.error().message);
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

image::Image gradient(int width, int height) {
  image::Image img{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // The max keeps a one-pixel side from dividing by zero. A width of 16 gives steps of exactly
      // 17, which the GIF palette holds without loss.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return img;
}

std::string encode_picture(PictureKind kind, const image::Image& picture, bool interlaced) {
  switch (kind) {
    case PictureKind::Png: return png_of(picture.rgba.data(), picture.width, picture.height, true);
    case PictureKind::Jpeg: return as_string(image::encode_jpeg(picture, 85));
    case PictureKind::Webp: return as_string(image::encode_webp(picture));
    case PictureKind::Gif: return gif_of(picture, interlaced);
    case PictureKind::Bmp: return bmp_of(picture);
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string picture_bytes(PictureKind kind, int width, int height) {
  return encode_picture(kind, gradient(width, height));
}

std::string noisy_png_bytes(int width, int height, int noise_bits) {
  // The fixed seed makes the same arguments give the same pixels on each run.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      // The mask keeps the low `noise_bits` bits: 3 bits add 0 to 7. The sum wraps at 256.
      p[1] = static_cast<std::uint8_t>(y + (rng() & ((1u << noise_bits) - 1)));
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  return png_of(rgb.data(), width, height, false);
}

image::Image red_left_blue_right(int width, int height) {
  image::Image img{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &img.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // With an odd width the middle column is blue: of 5 columns, 0 and 1 are red.
      bool left = x < width / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 255;
    }
  return img;
}

// `jpeg` must begin with its two-byte start marker, since the segment is spliced in right after
// it; a string shorter than that makes substr throw.
std::string with_exif_orientation(const std::string& jpeg, int orientation, bool little_endian) {
  auto u16 = [&](std::uint32_t v) {
    return little_endian ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  };
  auto u32 = [&](std::uint32_t v) { return little_endian ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
  // TIFF header, IFD0 at offset 8 with two entries (another tag first), then no next IFD.
  std::string tiff = (little_endian ? std::string("II") : std::string("MM")) + u16(42) + u32(8) + u16(2) +
                     u16(0x010F) + u16(2) + u32(4) + std::string("Cam\0", 4) +
                     u16(0x0112) + u16(3) + u32(1) + u16(static_cast<std::uint32_t>(orientation)) + u16(0) + u32(0);
  // The explicit lengths keep the zero bytes, at which a plain C string would end.
  std::string body = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 6 + 38 + 2 = 46. It is
  // big-endian whatever the TIFF byte order.
  std::size_t length = body.size() + 2;
  std::string app1 = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + body;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

}  // namespace corvalen::test
