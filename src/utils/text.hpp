// Small text helpers over UTF-8 strings. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalen::text {

// `s` without leading and trailing white space in the Unicode sense (ASCII blanks and controls
// \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

// The number of characters (code points) of UTF-8 text; a stray byte counts as one character.
std::size_t char_count(std::string_view s);
// The first / last `n` characters of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);
std::string_view last_chars(std::string_view s, std::size_t n);
// Whether the two texts are equal with ASCII letters compared case-insensitively.
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether byte offset `i` starts a character (or is the end of `s`).
bool is_char_boundary(std::string_view s, std::size_t i);
// The code points of well-formed UTF-8 text (a stray byte counts as one code point of its value).
std::u32string code_points(std::string_view s);
// Whether `c` is a C0 or C1 control character or DEL (U+0000..U+001F, U+007F..U+009F).
bool is_control(char32_t c);
// Whether any character of `s` is one (a stray byte counts as the code point of its value): what a
// value written as one line of a file or a header cannot hold.
bool has_control(std::string_view s);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Lower case of UTF-8 text by the Unicode case mappings of the C library's UTF-8 locale, with the
// one-to-many mapping of U+0130 (İ → i̇) applied as the full rules give it.
std::string to_lower(std::string_view s);
// The text with the full-width forms of ASCII (U+FF01..U+FF5E: "Ｎ／Ａ", "ｍａｌｅ") as the ASCII
// characters they stand for and the ideographic space U+3000 as a blank, as a Chinese input method
// in its full-width mode types them; every other character unchanged.
std::string fold_width(std::string_view s);

}  // namespace corvalen::text
