// Pictures in memory for thumbnails and re-encoding: recognising the common formats by their first
// bytes, decoding JPEG, PNG, GIF and BMP (stb_image) and WebP (libwebp) to 8-bit RGBA, resizing
// with a triangle (bilinear) filter, and encoding WebP and JPEG (stb_image_write). Pure functions; thread-safe. Failures are
// short English texts that callers put behind their own sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::image {

enum class Format { Jpeg, Png, Gif, Bmp, Webp };

// The format named by the leading bytes: "RIFF" and "WEBP" at offset 8, the PNG signature
// 89 50 4E 47 0D 0A 1A 0A, FF D8 FF (JPEG), "GIF87a"/"GIF89a", "BM"; none for anything else.
std::optional<Format> sniff_format(std::span<const std::uint8_t> bytes);
// "jpg", "png", "gif", "bmp", "webp".
std::string_view format_extension(Format f);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decodes by the sniffed format; fails on an unknown or damaged picture.
std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes);

// The picture scaled to width x height (each at least 1) with a triangle filter whose support
// widens with the reduction, so that large reductions average instead of skipping pixels.
Image resize_triangle(const Image& src, int width, int height);

// The size that fits within max_side x max_side keeping the aspect ratio, enlarging small pictures
// by the same rule: each side rounded to the nearest whole pixel, at least 1.
std::pair<int, int> fit_within(int width, int height, int max_side);

// Lossy WebP at `quality` (0..100).
std::expected<std::vector<std::uint8_t>, std::string> encode_webp(const Image& img, float quality = 80.0f);

// Baseline JPEG at `quality` (1..100); transparent pixels are blended over white.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& img, int quality);

}  // namespace corvalen::image
