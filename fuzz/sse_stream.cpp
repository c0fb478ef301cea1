// The streamed commentary's line reader: the model's server-sent-event bytes arrive in pieces of
// any size. Whatever the cut points, the lines handed on must be the ones the whole stream gives at
// once, each of them valid UTF-8 without a line feed or a trailing carriage return. The first byte
// of the input chooses the piece sizes; the rest is the stream.
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/ai/stream.hpp"
#include "fuzz_support.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> read_lines(std::string_view stream, std::size_t piece) {
  corvalen::SseLineReader reader;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(stream.substr(at, piece), keep);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto piece = static_cast<std::size_t>(data[0] % 7) + 1;
  auto stream = corvalen::fuzz::as_text(data + 1, size - 1);
  auto whole = read_lines(stream, stream.size() + 1);
  auto cut = read_lines(stream, piece);
  if (whole != cut) std::abort();
  for (const auto& line : whole) {
    if (line.find('\n') != std::string::npos || (!line.empty() && line.back() == '\r') || !valid_utf8(line))
      std::abort();
  }
  return 0;
}
