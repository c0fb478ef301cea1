// The cloud's answer to the role check of a login token: the first byte of the input chooses the
// status, the rest is the body. Only a 200 with a non-empty role text gives a role.
#include <array>
#include <cstdlib>

#include "domain/identity/role_check.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array<long, 8> kStatuses = {200, 200, 200, 401, 403, 404, 500, 501};
  const long status = kStatuses[data[0] % kStatuses.size()];
  auto check = corvalen::read_role_check_reply(status, corvalen::fuzz::as_text(data + 1, size - 1));
  using Outcome = corvalen::CloudRoleCheck::Outcome;
  if (check.outcome == Outcome::Role && (status != 200 || check.role_text.empty())) std::abort();
  if (check.outcome != Outcome::Role && check.reason.empty()) std::abort();
  return 0;
}
