// "master_key_cache.json", the device-bound backup of the master key, read back by the fuzz
// custody from its data folder.
#include <fstream>

#include "fuzz_support.hpp"
#include "keys/master_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = corvalen::fuzz::scratch_folder() / "master";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / corvalen::crypto::kMasterKeyCacheFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)corvalen::fuzz::custody().read_master_key_cache(folder);
  return 0;
}
