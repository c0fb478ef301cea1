/*
 * Walks UTF-8 text by code point and builds trimming, counting, slicing, lower-casing and width
 * folding on that walk. The lenient decoder hands back a code point and its byte length, and the
 * callers advance by that length, so it must be at least 1. Repairing bytes of unknown quality
 * uses a separate strict scanner instead, because the lenient one does not check continuation
 * bytes. Functions returning a view point into the caller's text, which must outlive the result.
 */
#include "utils/text.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>

#include <locale.h>

#include "utils/crypto.hpp"

namespace corvalen::text {
namespace {

bool is_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (well-formed input assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 0xE, so three bytes. A
  // continuation byte or other stray value falls through to 1.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// At `i`: the length of the well-formed UTF-8 sequence there (`complete` true), or the length of
// the longest prefix of one that breaks off (at least 1, `complete` false).
std::size_t sequence_at(std::string_view s, std::size_t i, bool& complete) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  complete = true;
  if (b < 0x80) return 1;
  std::size_t n;
  // Bounds of the second byte, narrowed for four lead bytes: after E0 and F0 they exclude overlong
  // forms, after ED the surrogates, after F4 values above U+10FFFF. Later bytes use the full
  // 80..BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    bool ok = i + k < s.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      complete = false;
      // The byte that failed is not counted, so the caller looks at it afresh: E4 BD 41 gives 2
      // here, and lossy_utf8 writes one U+FFFD and then keeps the "A".
      return k;
    }
  }
  return n;
}

locale_t utf8_locale() {
  // Created once, on the first call, and shared by later ones. It is null when the system lacks
  // the locale; to_lower then leaves non-ASCII characters as they are.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    out += decode_at(s, i, len);
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string lossy_utf8(std::string_view bytes) {
  if (crypto::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete;
    std::size_t n = sequence_at(bytes, i, complete);
    if (complete) out.append(bytes.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

bool has_control(std::string_view s) {
  for (char32_t c : code_points(s))
    if (is_control(c)) return true;
  return false;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (char32_t c : code_points(s)) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      // "i" followed by U+0307, the combining dot above; towlower_l returns a single character and
      // could not give both.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
  }
  return out;
}

std::string fold_width(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : code_points(s)) {
    // The full-width block lies at a fixed distance from ASCII: U+FF21 - 0xFEE0 = 0x41, "A".
    if (c >= 0xFF01 && c <= 0xFF5E) out += static_cast<char>(c - 0xFEE0);
    else if (c == 0x3000) out += ' ';
    else append_utf8(out, c);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  // `end` stays just past the last character that is not white space, so inner blanks are kept:
  // for "a b  " it ends at 3. Text of nothing but white space leaves it at `begin` and gives an
  // empty view.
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
  // Also keeps the unsigned `total - n` below from wrapping round.
  if (n >= total) return s;
  std::size_t i = 0;
  for (std::size_t skipped = 0, len = 0; skipped < total - n; i += len, ++skipped) decode_at(s, i, len);
  return s.substr(i);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i == s.size();
  // Continuation bytes have the form 10xxxxxx; any other byte starts a character.
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace corvalen::text
