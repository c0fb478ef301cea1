// "master_key_cache.json", the device-bound backup of the master key: the bytes of the file opened
// under the key of the fuzz device id. That key is derived once, with the real derivation, before
// the first input; each input costs only the reading and the decryption.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "keys/custody_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvalen::crypto::Key32 device_key = [] {
    auto key = corvalen::crypto::derive_device_cache_key(corvalen::fuzz::kDeviceId);
    if (!key) std::abort();
    return *key;
  }();
  auto key = corvalen::crypto::open_master_key_cache(corvalen::fuzz::as_bytes(data, size), device_key);
  if (!key && key.error().empty()) std::abort();  // every refusal says why
  return 0;
}
