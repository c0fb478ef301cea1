// "salt_cache.json" as found in the data folder, read back for the account the seeds were written
// for, under the process custody of the fuzz process. The file lives in a memory-backed folder and
// is kept open: each input rewrites it in place, so that the reader opens, reads and (for an
// expired cache) removes a real file without the disk work of making one per input.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "fuzz_support.hpp"

namespace {

corvalen::fuzz::MemoryFile& cache_file() {
  static corvalen::fuzz::MemoryFile file("salt", corvalen::kSaltCacheFile);
  return file;
}

void read_once(const std::uint8_t* data, std::size_t size) {
  cache_file().rewrite(data, size);
  (void)corvalen::read_salt_disk_cache(cache_file().folder(), corvalen::fuzz::kAccountId);
}

}  // namespace

// The reader derives the account's field keys (PBKDF2 with hundreds of thousands of rounds, tens
// of seconds under the sanitizers on a busy machine) the first time a cache decrypts. Reading each
// file of the corpora named on the command line once here does those derivations with the real
// code before the timed runs begin; the inputs then find the keys in the process's memo.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  corvalen::fuzz::use_process_custody();
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-') continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      read_once(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvalen::fuzz::use_process_custody();
  read_once(data, size);
  return 0;
}
