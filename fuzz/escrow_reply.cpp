// The master-key escrow's replies: the recovery answers (key and digest, read strictly; the list of
// every escrowed key) and the status answer handed to the page.
#include <cstdlib>

#include "commands/cloud_salt/escrow.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  (void)corvalen::parse_recover_response(text);
  (void)corvalen::parse_recover_all_response(text);
  auto status = corvalen::read_escrow_status(text);
  if (!status && status.error().empty()) std::abort();
  return 0;
}
