// The first look at a request on the loopback bridge: its head (the request line and the header
// lines up to the blank line) is read whole and checked before the HTTP library parses it, so that
// a head the library would read loosely (the first of two Host or Content-Length headers, a
// negative or absurd length whose body never comes) is refused at once. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::bridge {

struct HeadRefusal {
  int status;           // 400, 411, 413 for the head's form; 401, 403 for the bridge's token, Host and Origin checks
  std::string message;  // the refusal text (sent as a JSON string)
};

// How far the head at the start of `bytes` has come against a limit of `max_head_bytes`, its
// closing blank line included. Only the first `max_head_bytes` are looked at, so a head is judged
// the same whether it came in one piece or in many, and whatever follows it.
struct HeadSearch {
  enum class State {
    Partial,   // no end yet, and it may still end within the limit
    Whole,     // it ends within the limit
    TooLarge,  // it does not end within the limit: 431, before any of it is read as headers
  };
  State state;
  std::size_t length;  // Whole: the head's length; Partial: how far it was searched (the next
                       // search of the same bytes, grown, goes on from there)
};
HeadSearch find_request_head(std::string_view bytes, std::size_t max_head_bytes, std::size_t searched = 0);

// Whether the head's request line is `method` on exactly `path` (the query aside).
bool requests_path(std::string_view head, std::string_view method, std::string_view path);

// None when the head may go on; else its refusal: 400 for a NUL or a lone CR or LF in it, a Host,
// Origin, Authorization or Content-Length header given twice, or a Content-Length that is not a plain decimal number; 411
// for a Transfer-Encoding (a body must state its length, so that the limit holds) and for a POST,
// PUT or PATCH without a Content-Length (its body would be read until the client closes); 413 for
// a Content-Length above `max_body_bytes`.
std::optional<HeadRefusal> check_request_head(std::string_view head, std::size_t max_body_bytes);

// The name a request's Range headers carry while httplib reads its head. httplib answers a Range it
// cannot parse ("bytes=5-2", another unit, a number past its integers) with its own 416 before any
// route runs, without the Content-Range that such an answer needs, where a range that is not one
// should be ignored; and it would match the value against its patterns. So the headers are renamed
// in the bytes it reads and given their name back before routing; the routes decide on the range
// (bridge/byte_ranges).
inline constexpr std::string_view kHeldRangeHeader = "Corvalen-Held-Range";

// Renames every Range header of the head at the start of `bytes` (its first `head_length` bytes,
// a head that find_request_head found Whole) to kHeldRangeHeader, the bytes after the head
// untouched; the head's new length. One pass over the head and one copy of the rest, however many
// headers it renames.
std::size_t hold_range_headers(std::string& bytes, std::size_t head_length);

}  // namespace corvalen::bridge
