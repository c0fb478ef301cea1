// A ".qvx_bak" backup file of either version, opened with the password (and, for version 3, the
// cloud salt) the seed corpus was written with. A wrong or damaged file is a failure, never more.
#include "commands/backup/backup_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = corvalen::fuzz::as_bytes(data, size);
  (void)corvalen::backup::open_backup(file, corvalen::fuzz::kBackupPassword, std::nullopt);
  (void)corvalen::backup::open_backup(file, corvalen::fuzz::kBackupPassword, corvalen::fuzz::fixed_key());
  return 0;
}
