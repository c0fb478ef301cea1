#include "utils/text.hpp"

#include <cstdint>

namespace corvalen::text {
namespace {

bool is_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (well-formed input assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    bool space = is_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++count) decode_at(s, i, len);
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0, len = 0; i < s.size() && taken < n; i += len, ++taken) decode_at(s, i, len);
  return s.substr(0, i);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = char_count(s);
  if (n >= total) return s;
  std::size_t i = 0;
  for (std::size_t skipped = 0, len = 0; skipped < total - n; i += len, ++skipped) decode_at(s, i, len);
  return s.substr(i);
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i == s.size();
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace corvalen::text
