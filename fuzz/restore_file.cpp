// The restore file's two readers: the check of a backup's database before it is staged (SQLite
// reads any bytes the backup's owner put in it) and the marker naming the importing account. The
// first input byte chooses the reader.
#include <vector>

#include "commands/backup/restore_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    std::vector<std::uint8_t> db(data + 1, data + size);
    (void)corvalen::backup::restore_database_fault(db);
  } else {
    (void)corvalen::backup::parse_restore_marker(corvalen::fuzz::as_text(data + 1, size - 1));
  }
  return 0;
}
