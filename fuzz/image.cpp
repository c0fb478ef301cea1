// A picture from a user: the format sniffed from its first bytes and its EXIF orientation read,
// then decoded (and turned upright) with the size checks; a decoded picture has the size it claims
// and goes through the thumbnail path.
// The pixel limit is lowered to a quarter million: a tiny file can name a canvas of the full limit
// (400 MB to clear and fill), and the decoders take the same paths on small canvases, so the
// fuzzer spends its time on the data instead of on clearing memory.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "utils/image.hpp"

namespace {
constexpr std::int64_t kFuzzMaxPixels = 1 << 18;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = corvalen::fuzz::as_bytes(data, size);
  (void)corvalen::image::sniff_format(bytes);
  const int orientation = corvalen::image::exif_orientation(bytes);
  if (orientation < 1 || orientation > 8) std::abort();
  auto img = corvalen::image::decode(bytes, kFuzzMaxPixels);
  if (!img) return 0;
  if (img->width < 1 || img->height < 1 ||
      static_cast<std::int64_t>(img->width) * img->height > kFuzzMaxPixels ||
      img->rgba.size() != static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height) * 4)
    std::abort();
  auto [w, h] = corvalen::image::fit_within(img->width, img->height, 64);
  (void)corvalen::image::resize_triangle(*img, w, h);
  return 0;
}
