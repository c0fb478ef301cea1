// The relay's public-key directory entry of an account: both keys as hex texts and the creation
// time of the ephemeral key.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "sync/key_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keys = corvalen::sync::read_public_keys_body(corvalen::fuzz::as_text(data, size));
  if (!keys && (keys.error().not_registered() || keys.error().message.empty())) std::abort();
  return 0;
}
