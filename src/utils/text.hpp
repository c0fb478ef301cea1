// Small text helpers over UTF-8 strings. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace corvalen::text {

// `s` without leading and trailing white space in the Unicode sense (ASCII blanks and controls
// \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

}  // namespace corvalen::text
