#include "bridge/request_head.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "utils/text.hpp"

namespace corvalen::bridge {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The value of a Content-Length header as a number: one to nineteen decimal digits, nothing else.
std::optional<std::uint64_t> plain_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

HeadRefusal bad(std::string message) { return HeadRefusal{400, std::move(message)}; }

}  // namespace

HeadSearch find_request_head(std::string_view bytes, std::size_t max_head_bytes, std::size_t searched) {
  const std::string_view within = bytes.substr(0, std::min(bytes.size(), max_head_bytes));
  // An end found before would have ended the search; one may have begun in its last bytes.
  const std::size_t from = std::min(searched > kEnd.size() - 1 ? searched - (kEnd.size() - 1) : 0, within.size());
  if (auto end = within.find(kEnd, from); end != std::string_view::npos)
    return HeadSearch{HeadSearch::State::Whole, end + kEnd.size()};
  return HeadSearch{bytes.size() >= max_head_bytes ? HeadSearch::State::TooLarge : HeadSearch::State::Partial,
                    within.size()};
}

std::optional<HeadRefusal> check_request_head(std::string_view head, std::size_t max_body_bytes) {
  if (head.ends_with(kEnd)) head.remove_suffix(2);  // every line then ends in CRLF
  int hosts = 0;
  int origins = 0;
  int authorizations = 0;
  int lengths = 0;
  bool first = true;
  // A request of these methods without a stated length would have its body read until the client
  // closes; it is refused before anything waits for it.
  bool needs_length = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return bad("malformed request head");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return bad("malformed request head");
    }
    if (first) {  // the request line
      first = false;
      std::string_view method = line.substr(0, line.find(' '));
      needs_length = method == "POST" || method == "PUT" || method == "PATCH";
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::to_lower(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    // The bridge decides on these; a second one would be read by some readers and not by others.
    if (name == "host" && ++hosts > 1) return bad("repeated Host header");
    if (name == "origin" && ++origins > 1) return bad("repeated Origin header");
    if (name == "authorization" && ++authorizations > 1) return bad("repeated Authorization header");
    // httplib reads a chunked body without its size limit; the page always sends a length.
    if (name == "transfer-encoding") return HeadRefusal{411, "a request body needs a Content-Length header"};
    if (name == "content-length") {
      if (++lengths > 1) return bad("repeated Content-Length header");
      auto length = plain_length(value);
      if (!length) return bad("malformed Content-Length header");
      if (*length > max_body_bytes) return HeadRefusal{413, "request body too large"};
    }
  }
  if (needs_length && lengths == 0) return HeadRefusal{411, "a request body needs a Content-Length header"};
  return std::nullopt;
}

std::size_t hold_range_headers(std::string& bytes, std::size_t head_length) {
  constexpr std::string_view kName = "range";
  const std::string_view head = std::string_view(bytes).substr(0, head_length);
  std::vector<std::size_t> names;  // where each Range header's name begins
  // From the end of the request line, each line that begins with the name and a colon.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    const std::size_t line = at + 2;
    const std::size_t colon = line + kName.size();
    if (colon < head.size() && head[colon] == ':' && text::ascii_iequals(head.substr(line, kName.size()), kName))
      names.push_back(line);
  }
  if (names.empty()) return head_length;
  const std::size_t growth = kHeldRangeHeader.size() - kName.size();
  std::string held;
  held.reserve(bytes.size() + names.size() * growth);
  std::size_t copied = 0;
  for (std::size_t line : names) {
    held.append(bytes, copied, line - copied);
    held.append(kHeldRangeHeader);
    copied = line + kName.size();
  }
  held.append(bytes, copied);
  bytes.swap(held);
  return head_length + names.size() * growth;
}

bool requests_path(std::string_view head, std::string_view method, std::string_view path) {
  if (!head.starts_with(method) || head.size() <= method.size() || head[method.size()] != ' ') return false;
  std::string_view target = head.substr(method.size() + 1);
  return target.substr(0, target.find_first_of(" ?\r\n")) == path;
}

}  // namespace corvalen::bridge
