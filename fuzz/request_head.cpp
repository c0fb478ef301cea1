// The bridge's first look at a request: the head's length and its checks, on any bytes a local
// process may send. A head that is accepted must hold its own blank line.
#include <cstdlib>

#include "bridge/request_head.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = corvalen::fuzz::as_text(data, size);
  auto length = corvalen::bridge::request_head_length(bytes);
  if (length && (*length > bytes.size() || *length < 2)) std::abort();
  auto head = length ? bytes.substr(0, *length) : bytes;
  if (auto refusal = corvalen::bridge::check_request_head(head, 1 << 20)) {
    if (refusal->status != 400 && refusal->status != 411 && refusal->status != 413) std::abort();
  }
  return 0;
}
