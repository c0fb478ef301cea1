// What an update offer hands the updater: the signature text of a package (and, for the key reader,
// any key text), checked against the keys this build trusts before anything of the package is used.
// The input's first line is the signature; the rest is the package.
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/updater.hpp"

namespace updater = corvalen::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  (void)updater::parse_public_key(text);
  auto split = text.find('\n');
  std::string_view signature = text.substr(0, split);
  std::string_view package = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  static const auto keys = updater::trusted_keys("http://127.0.0.1/package");
  (void)updater::verify_package(
      corvalen::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()), signature,
      keys);
  (void)updater::verify_package(corvalen::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), size),
                                text, keys);
  return 0;
}
