// Texts of a given length in characters for the tests of the commands' text bounds.
#pragma once

#include <cstddef>
#include <string>

namespace corvalen::test {

// `n` characters, each three bytes in UTF-8, so that a bound counted in bytes would show.
inline std::string wide_text(std::size_t n) {
  std::string s;
  s.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) s += "张";
  return s;
}

}  // namespace corvalen::test
