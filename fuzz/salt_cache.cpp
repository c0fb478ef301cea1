// "salt_cache.json" as found in the data folder, read back for the account the seeds were written
// for, under the process custody of the fuzz process.
#include <fstream>

#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvalen::fuzz::use_process_custody();
  const auto folder = corvalen::fuzz::scratch_folder() / "salt";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / corvalen::kSaltCacheFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)corvalen::read_salt_disk_cache(folder, corvalen::fuzz::kAccountId);
  return 0;
}
