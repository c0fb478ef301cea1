// The file credential store's file as found on disk: a JSON object of services, each an object of
// accounts with text secrets. What is accepted has that shape.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "platform/credential_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = corvalen::platform::parse_credential_file(corvalen::fuzz::as_text(data, size));
  if (!file) return 0;
  if (!file->is_object()) std::abort();
  for (const auto& [service, accounts] : file->items()) {
    if (!accounts.is_object()) std::abort();
    for (const auto& [account, secret] : accounts.items())
      if (!secret.is_string()) std::abort();
  }
  return 0;
}
