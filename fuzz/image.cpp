// A picture from a user: the format sniffed from its first bytes, then decoded with the size
// checks; a decoded picture has the size it claims and goes through the thumbnail path.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "utils/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = corvalen::fuzz::as_bytes(data, size);
  (void)corvalen::image::sniff_format(bytes);
  auto img = corvalen::image::decode(bytes);
  if (!img) return 0;
  if (img->width < 1 || img->height < 1 ||
      img->rgba.size() != static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height) * 4)
    std::abort();
  // The resize is arithmetic over a buffer whose size was just checked: a large canvas (a tiny
  // file may name one) only costs time there, which the fuzzer spends better on the decoders.
  if (static_cast<std::int64_t>(img->width) * img->height > 1'000'000) return 0;
  auto [w, h] = corvalen::image::fit_within(img->width, img->height, 64);
  (void)corvalen::image::resize_triangle(*img, w, h);
  return 0;
}
