// Pieces of SQL text built at run time from counts only, never from values: the placeholder list
// of an IN clause. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalen::db {

// `n` "?" joined with `separator` ("?, ?, ?" for 3); empty for 0.
inline std::string sql_placeholders(std::size_t n, std::string_view separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

}  // namespace corvalen::db
