// The update service's manifest: what it offers is newer than the running version, has an HTTP
// address and a signature; the version order never holds both ways.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "shell/updater.hpp"

namespace updater = corvalen::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kRunning = "0.9.0";
  auto text = corvalen::fuzz::as_text(data, size);
  if (updater::is_newer_version(text, kRunning) && updater::is_newer_version(kRunning, text)) std::abort();
  auto offer = updater::read_update_manifest(text, kRunning);
  if (!offer || !*offer) return 0;
  const auto& o = **offer;
  if (!updater::is_newer_version(o.version, kRunning) || o.signature.empty() ||
      !(o.url.starts_with("https://") || o.url.starts_with("http://")))
    std::abort();
  return 0;
}
