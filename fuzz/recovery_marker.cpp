// "master_key_recovery.json", the mark of the last restore of the master key from its backup: any
// bytes give a time or none.
#include "fuzz_support.hpp"
#include "keys/custody_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvalen::crypto::read_recovery_marker(corvalen::fuzz::as_bytes(data, size));
  return 0;
}
