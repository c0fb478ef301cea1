#include "bridge/byte_ranges.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvalen::bridge {
namespace {

// A position of a range: digits only, none for an empty text, nothing for any other text or for
// one too large for 64 bits.
struct Position {
  bool valid = false;
  std::optional<std::uint64_t> value;
};

Position read_position(std::string_view s) {
  if (s.empty()) return {true, std::nullopt};
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    // Past every file's length: a start there is unsatisfiable, an end there means "to the end".
    return {true, UINT64_MAX};
  }
  if (ec != std::errc() || end != s.data() + s.size()) return {};
  return {true, value};
}

}  // namespace

std::string ByteRangeChoice::content_range(std::uint64_t size) const {
  if (kind == Kind::Unsatisfiable) return fmt::format("bytes */{}", size);
  return fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size);
}

ByteRangeChoice choose_byte_range(std::string_view header, std::uint64_t size) {
  using Kind = ByteRangeChoice::Kind;
  std::string_view ranges = text::trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (ranges.size() < kUnit.size() || !text::ascii_iequals(ranges.substr(0, kUnit.size()), kUnit)) return {};
  ranges.remove_prefix(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return {};
  ranges = text::trim(ranges);
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  auto first = read_position(ranges.substr(0, dash));
  auto last = read_position(ranges.substr(dash + 1));
  if (!first.valid || !last.valid || (!first.value && !last.value)) return {};
  if (!first.value) {
    // "-n": the last n bytes.
    if (*last.value == 0 || size == 0) return {Kind::Unsatisfiable};
    std::uint64_t length = std::min(*last.value, size);
    return {Kind::Part, size - length, length};
  }
  if (last.value && *last.value < *first.value) return {};  // not a range: ignored
  if (*first.value >= size) return {Kind::Unsatisfiable};
  std::uint64_t end = last.value ? std::min(*last.value, size - 1) : size - 1;
  return {Kind::Part, *first.value, end - *first.value + 1};
}

}  // namespace corvalen::bridge
