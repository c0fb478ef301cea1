// The cloud's list of the agency's staff invitations, in its object and array forms.
#include <cstdlib>
#include <string>

#include "commands/matchmaker/invitations.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = corvalen::parse_cloud_invitations(std::string(corvalen::fuzz::as_text(data, size)));
  if (!list && list.error().empty()) std::abort();
  return 0;
}
