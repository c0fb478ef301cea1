// A login token's claims as the core reads them (the signature is the cloud's business): the
// payload segment decoded and parsed, then the account id claim.
#include "domain/identity.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto claims = corvalen::decode_jwt_claims(corvalen::fuzz::as_text(data, size));
  if (claims) (void)corvalen::account_id_claim(*claims);
  return 0;
}
