#include "utils/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>

// Only the decoders we offer are compiled in; the functions stay private to this file.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace corvalen::image {
namespace {

// Refuse pictures whose decoded form would not fit comfortably in memory (about 400 MB of RGBA).
constexpr std::int64_t kMaxPixels = 100'000'000;

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::optional<Format> sniff_format(std::span<const std::uint8_t> b) {
  if (b.size() >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return Format::Webp;
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return Format::Gif;
  if (starts_with(b, 0, "BM")) return Format::Bmp;
  return std::nullopt;
}

std::string_view format_extension(Format f) {
  switch (f) {
    case Format::Jpeg: return "jpg";
    case Format::Png: return "png";
    case Format::Gif: return "gif";
    case Format::Bmp: return "bmp";
    case Format::Webp: return "webp";
  }
  return "";
}

namespace {

// stb_image trusts the symbol counts of a JPEG Huffman table (a DHT segment): counts adding up to
// more than 256 symbols make it write past the table into the rest of its decoder state, already
// while reading the header. Such a table is refused before stb sees the picture. Inside
// entropy-coded data every 0xFF is followed by 0x00 or a restart marker, so each FF C4 in the file
// starts a DHT segment (or lies in damaged data, which is refused the same way).
bool jpeg_huffman_tables_fit(std::span<const std::uint8_t> bytes) {
  for (std::size_t pos = 0; pos + 4 <= bytes.size(); ++pos) {
    if (bytes[pos] != 0xFF || bytes[pos + 1] != 0xC4) continue;
    const std::size_t end = std::min(bytes.size(), pos + 2 + (std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3]));
    // Each table: its class and id, 16 counts, then that many symbol values.
    for (std::size_t table = pos + 4; table + 17 <= end;) {
      std::size_t symbols = 0;
      for (std::size_t i = 1; i <= 16; ++i) symbols += bytes[table + i];
      if (symbols > 256) return false;
      table += 17 + symbols;
    }
  }
  return true;
}

}  // namespace

std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes) {
  auto format = sniff_format(bytes);
  if (!format) return std::unexpected(std::string("unsupported or unrecognised image format"));
  if (*format == Format::Jpeg && !jpeg_huffman_tables_fit(bytes))
    return std::unexpected(std::string("bad Huffman table in JPEG data"));
  Image img;
  if (*format == Format::Webp) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
    if (static_cast<std::int64_t>(w) * h > kMaxPixels) return std::unexpected(std::string("image too large"));
    std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (!px) return std::unexpected(std::string("invalid WebP data"));
    img.width = w;
    img.height = h;
    img.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    WebPFree(px);
    return img;
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("image too large"));
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) &&
      static_cast<std::int64_t>(w) * h > kMaxPixels)
    return std::unexpected(std::string("image too large"));
  stbi_uc* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!px) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return img;
}

namespace {

// One pass of the separable filter along one axis: `n_out` samples from `n_in`, each output a
// weighted sum of the inputs under a triangle centred on it.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

Taps triangle_taps(int n_in, int n_out) {
  Taps t;
  t.first.resize(n_out);
  t.weights.resize(n_out);
  const double ratio = static_cast<double>(n_in) / n_out;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius is 1 in output terms
  for (int o = 0; o < n_out; ++o) {
    double centre = (o + 0.5) * ratio;
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    int hi = std::min(n_in - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<float> w;
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      double d = std::abs((i + 0.5 - centre) / scale);
      double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum <= 0) {
      // The centre falls between samples only at the edges: take the nearest one.
      int nearest = std::clamp(static_cast<int>(centre), 0, n_in - 1);
      lo = nearest;
      w.assign(1, 1.0f);
      sum = 1;
    }
    for (auto& v : w) v = static_cast<float>(v / sum);
    t.first[o] = lo;
    t.weights[o] = std::move(w);
  }
  return t;
}

}  // namespace

Image resize_triangle(const Image& src, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  Taps tx = triangle_taps(src.width, width);
  Taps ty = triangle_taps(src.height, height);

  // Horizontal pass into floats, then vertical into bytes.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 4);
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.rgba.data() + static_cast<std::size_t>(y) * src.width * 4;
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const auto& w = tx.weights[x];
      for (std::size_t k = 0; k < w.size(); ++k) {
        const std::uint8_t* p = row + static_cast<std::size_t>(tx.first[x] + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      float* out = mid.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      std::copy(acc, acc + 4, out);
    }
  }
  Image dst{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const auto& w = ty.weights[y];
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < w.size(); ++k) {
        const float* p = mid.data() + (static_cast<std::size_t>(ty.first[y] + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      std::uint8_t* out = dst.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return dst;
}

std::pair<int, int> fit_within(int width, int height, int max_side) {
  double factor = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  int w = std::max(1, static_cast<int>(std::lround(width * factor)));
  int h = std::max(1, static_cast<int>(std::lround(height * factor)));
  return {w, h};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_webp(const Image& img, float quality) {
  if (img.width <= 0 || img.height <= 0 || img.width > WEBP_MAX_DIMENSION || img.height > WEBP_MAX_DIMENSION)
    return std::unexpected(std::string("image dimensions out of range for WebP"));
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(img.rgba.data(), img.width, img.height, img.width * 4, quality, &out);
  if (size == 0 || !out) return std::unexpected(std::string("WebP encoding failed"));
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return std::unexpected(std::string("image dimensions out of range for JPEG"));
  // JPEG has no alpha: blend every pixel over white.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * 3);
  for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    unsigned a = img.rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((img.rgba[i * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
  }
  std::vector<std::uint8_t> out;
  auto sink = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
    bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  };
  if (!stbi_write_jpg_to_func(sink, &out, img.width, img.height, 3, rgb.data(), quality) || out.empty())
    return std::unexpected(std::string("JPEG encoding failed"));
  return out;
}

}  // namespace corvalen::image
