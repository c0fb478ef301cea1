// The byte range a bridge reply serves from a "Range" request header (bytes only). One range is
// served as asked, clipped to the content; a range that starts at or past the end, or an empty
// suffix ("-0"), cannot be served (416 with "Content-Range: bytes */{size}"). Several ranges are
// answered with the whole content, as a server may: the page never asks for them, and the parts
// of a multipart reply would each cost a read. A header that is not a byte range is ignored.
// Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalen::bridge {

struct ByteRangeChoice {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t offset = 0;  // Part: the first byte served
  std::uint64_t length = 0;  // Part: how many bytes, at least one

  // The Content-Range value of a Part ("bytes 0-9/100") or of an Unsatisfiable ("bytes */100").
  std::string content_range(std::uint64_t size) const;
};

// What to serve of `size` bytes for the header's value (empty: no header).
ByteRangeChoice choose_byte_range(std::string_view header, std::uint64_t size);

}  // namespace corvalen::bridge
