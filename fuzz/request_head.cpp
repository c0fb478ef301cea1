// The bridge's first look at a request: the head's length against its limit, its checks, the path
// that decides its body limit and the renaming of its Range headers, on any bytes a local process
// may send. A head that is accepted must hold its own blank line and end within the limit, whether
// it is searched at once or as its bytes come; a head that names the upload path begins with it;
// the renaming leaves what follows the head as it was and the head still ending where it did.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/request_head.hpp"
#include "fuzz_support.hpp"

namespace {

using corvalen::bridge::find_request_head;
using corvalen::bridge::HeadSearch;

// A limit small enough for the fuzzer's inputs to pass it.
constexpr std::size_t kLimit = 512;

// The length of the head at the start of `bytes` with no limit, its blank line included.
std::optional<std::size_t> head_length(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

// The same bytes searched as they would come in pieces of `piece` bytes.
HeadSearch search_in_pieces(std::string_view bytes, std::size_t piece) {
  HeadSearch found{HeadSearch::State::Partial, 0};
  for (std::size_t size = std::min(piece, bytes.size());; size = std::min(size + piece, bytes.size())) {
    found = find_request_head(bytes.substr(0, size), kLimit, found.length);
    if (found.state != HeadSearch::State::Partial || size == bytes.size()) return found;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = corvalen::fuzz::as_text(data, size);
  const auto length = head_length(bytes);
  const HeadSearch whole = find_request_head(bytes, kLimit);
  const bool within = length && *length <= kLimit;
  if ((whole.state == HeadSearch::State::Whole) != within) std::abort();
  if (within && whole.length != *length) std::abort();
  if (whole.state == HeadSearch::State::TooLarge && bytes.size() < kLimit) std::abort();
  const HeadSearch pieces = search_in_pieces(bytes, size % 7 + 1);
  if (pieces.state != whole.state || (whole.state == HeadSearch::State::Whole && pieces.length != whole.length)) std::abort();

  auto head = length ? bytes.substr(0, *length) : bytes;
  if (auto refusal = corvalen::bridge::check_request_head(head, 1 << 20)) {
    if (refusal->status != 400 && refusal->status != 411 && refusal->status != 413) std::abort();
  }
  if (corvalen::bridge::requests_path(head, "POST", "/upload-file") && !head.starts_with("POST /upload-file")) std::abort();

  if (within) {
    std::string held(bytes);
    const std::size_t held_length = corvalen::bridge::hold_range_headers(held, *length);
    const std::size_t growth = corvalen::bridge::kHeldRangeHeader.size() - 5;
    if (held_length < *length || (held_length - *length) % growth != 0) std::abort();
    if (std::string_view(held).substr(held_length) != bytes.substr(*length)) std::abort();
    if (head_length(held) != held_length) std::abort();
  }
  return 0;
}
