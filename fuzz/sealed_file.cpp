// An at-rest database file from disk: the header checks, then opening it under the fixed file key
// that the seed corpus was sealed with (fuzz_seeds), in place as the opener does.
#include "fuzz_support.hpp"
#include "keys/sealed_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!corvalen::crypto::check_sealed_header(corvalen::fuzz::as_bytes(data, size))) return 0;
  std::vector<std::uint8_t> sealed(data, data + size);
  (void)corvalen::crypto::open_database_in_place(corvalen::fuzz::fixed_key(), sealed);
  return 0;
}
