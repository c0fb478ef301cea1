#include "support/pictures.hpp"

#include <algorithm>
#include <random>

#include "utils/image.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace corvalen::test {
namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string picture_bytes(PictureKind kind, int width, int height) {
  image::Image img{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  std::string out;
  switch (kind) {
    case PictureKind::Png:
      stbi_write_png_to_func(append, &out, width, height, 4, img.rgba.data(), width * 4);
      break;
    case PictureKind::Jpeg:
      stbi_write_jpg_to_func(append, &out, width, height, 4, img.rgba.data(), 85);
      break;
    case PictureKind::Webp: {
      auto webp = image::encode_webp(img);
      if (webp) out.assign(webp->begin(), webp->end());
      break;
    }
  }
  return out;
}

std::string noisy_png_bytes(int width, int height, int noise_bits) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y + (rng() & ((1u << noise_bits) - 1)));
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  std::string out;
  stbi_write_png_to_func(append, &out, width, height, 3, rgb.data(), width * 3);
  return out;
}

}  // namespace corvalen::test
