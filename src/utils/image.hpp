// Pictures in memory for thumbnails, re-encoding and the check of a file offered as a picture
// (check_picture): recognising the common formats by their first
// bytes, decoding them to 8-bit RGBA with each format's own library (JPEG by libjpeg-turbo, PNG by
// libpng, GIF by giflib, WebP by libwebp) and BMP by a strict reader of our own, resizing with a
// triangle (bilinear) filter, and encoding WebP (libwebp) and JPEG (libjpeg-turbo).
// Pure functions; thread-safe. A picture whose decoded form would exceed the pixel limit is refused
// from its header, before any pixel is decoded. A picture comes out upright: the EXIF orientation
// that cameras and phones write into a JPEG (its APP1 segment) is applied.
// Failures carry a kind for the caller to decide on and a short English text that callers put
// behind their own sentence.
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

// Pictures whose width x height exceeds this are refused (about 400 MB of RGBA).
inline constexpr std::int64_t kMaxPixels = 100'000'000;

enum class ErrorKind {
  Unsupported,  // not one of the formats above, or a variant of it that is not read (BMP RLE)
  TooLarge,     // the header names more than kMaxPixels pixels (or a side out of range)
  Damaged,      // the decoder refused the data
  EncodeFailed,
};

struct Error {
  ErrorKind kind;
  std::string message;  // English, for logs and behind the caller's own sentence
  // For Unsupported: the picture format the bytes are in when it is one not read here ("HEIC",
  // "AVIF", "TIFF", "JPEG XL"), for the caller's message; empty otherwise.
  std::string_view format = {};
};

// The name of a picture format that is recognised but not decoded here (see Error::format), or
// empty: HEIC/HEIF and AVIF by their ISO file-type box, TIFF, JPEG XL.
std::string_view unread_format_name(std::span<const std::uint8_t> bytes);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  // A JPEG that decoded with warnings only (its data ends early or is corrupt): the decoder filled
  // what it could not read, grey in a cut-off file. The picture shows, but not all of it.
  bool incomplete = false;
};

// What check_picture found in a picture.
struct PictureInfo {
  Format format;
  int width = 0;
  int height = 0;
};

// The one check for bytes offered as a picture (a chat screenshot, an avatar, a photo for the
// model, a progress image): they are a picture when they decode whole under kMaxPixels, since a
// header alone proves nothing. The failure's kind tells why not: Unsupported (no format read here;
// Error::format names a recognised one), TooLarge, or Damaged. The decoded pixels are not kept.
std::expected<PictureInfo, Error> check_picture(std::span<const std::uint8_t> bytes);

// The EXIF orientation of the picture (1..8, as TIFF numbers them: 6 is turned 90° clockwise to be
// upright, 8 counter-clockwise); 1 without one or when the metadata is damaged.
int exif_orientation(std::span<const std::uint8_t> bytes);
// The picture turned and mirrored as `orientation` says, so that it stands upright (5..8 swap the
// sides); any other number leaves it as it is.
Image apply_orientation(Image img, int orientation);

// Decodes by the sniffed format and applies its EXIF orientation; a GIF gives its first frame on
// the logical screen (uncovered pixels transparent). A JPEG that decodes with only warnings (a
// truncated scan) is accepted, marked `incomplete`.
std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes);
// The same under a lower pixel limit (at most kMaxPixels): what is over it is TooLarge.
std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes, std::int64_t max_pixels);

// The picture scaled to width x height (each at least 1) with a triangle filter whose support
// widens with the reduction, so that large reductions average instead of skipping pixels.
Image resize_triangle(const Image& src, int width, int height);

// The size that fits within max_side x max_side keeping the aspect ratio, enlarging small pictures
// by the same rule: each side rounded to the nearest whole pixel, at least 1.
std::pair<int, int> fit_within(int width, int height, int max_side);

// Lossy WebP at `quality` (0..100).
std::expected<std::vector<std::uint8_t>, Error> encode_webp(const Image& img, float quality = 80.0f);

// Baseline JPEG at `quality` (1..100), chroma subsampled 4:2:0 up to quality 90 and 4:4:4 above;
// transparent pixels are blended over white.
std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const Image& img, int quality);

}  // namespace corvalen::image
