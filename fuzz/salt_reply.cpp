// The cloud's salt reply (GET /api/v1/auth/db-salt) with the tenant's features it carries, then
// the salt and expiry checks of storing it in the process cache; and the failure code read from a
// cloud error body.
#include <cstdlib>

#include "commands/cloud_salt/salt_fetch.hpp"
#include "domain/http.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  (void)corvalen::cloud_error_code(text);
  auto reply = corvalen::parse_salt_response(text);
  if (!reply) return 0;
  auto stored = corvalen::store_cloud_salt(*reply, std::nullopt);
  if (stored && reply->salt.size() != 64) std::abort();  // a stored salt is 32 bytes of hex
  return 0;
}
