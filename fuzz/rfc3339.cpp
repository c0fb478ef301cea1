// The RFC 3339 reader (cloud replies, stored stamps): any text parses or is refused, and what
// parses writes back to a text that parses to the same instant (within the clock's range; beyond
// it the reader gives the range's end).
#include <cstdlib>

#include "fuzz_support.hpp"
#include "utils/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  if (auto t = corvalen::timefmt::parse_rfc3339(text)) {
    auto again = corvalen::timefmt::parse_rfc3339(corvalen::timefmt::rfc3339_utc(*t));
    if (!again || *again != *t) std::abort();
  }
  (void)corvalen::timefmt::parse_local_db_time(text);
  return 0;
}
