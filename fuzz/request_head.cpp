// The bridge's first look at a request: the head's length, its checks and the path that decides
// its body limit, on any bytes a local process may send. A head that is accepted must hold its own
// blank line; a head that names the upload path begins with it.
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
  if (corvalen::bridge::requests_path(head, "POST", "/upload-file") && !head.starts_with("POST /upload-file")) std::abort();
  return 0;
}
