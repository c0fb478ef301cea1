#include "utils/phone_number.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include "utils/text.hpp"

namespace corvalen::phone {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

// The region of a number written without a country code.
constexpr const char* kHomeRegion = "CN";
// The fewest digits a number needs before its first digits are tried as a country code: with it,
// a foreign number has ten or more (+65 and eight, +1 and ten), and a shorter local number is not
// taken for one of a small country.
constexpr std::size_t kFewestInternationalDigits = 10;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` begins with a digit, ASCII or full-width (U+FF10..U+FF19).
bool starts_with_digit(std::string_view s) {
  if (!s.empty() && is_ascii_digit(s[0])) return true;
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBC &&
         static_cast<unsigned char>(s[2]) >= 0x90 && static_cast<unsigned char>(s[2]) <= 0x99;
}

// The E.164 form, which holds at most fifteen digits: a reading past that (a national number with
// leading zeros that the data lets through) is no number to compare, and none is given.
std::optional<std::string> e164(const PhoneNumberUtil& util, const PhoneNumber& number) {
  std::string out;
  util.Format(number, PhoneNumberUtil::E164, &out);
  if (out.size() > 16) return std::nullopt;
  return out;
}

// The comparison form of the numbers the library does not read: white space (the ideographic
// space too), hyphens and dashes and round brackets (ASCII and full-width) taken out, a full-width
// plus read as "+", then a leading "+86" or "0086" taken off.
std::string separators_removed(std::string_view trimmed) {
  static constexpr std::string_view kWideSeparators[] = {"\u3000", "\uFF0D", "\uFF08", "\uFF09", "\u2010",
                                                         "\u2011", "\u2012", "\u2013", "\u2014", "\u2212"};
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const char c = trimmed[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '(' || c == ')') {
      ++i;
      continue;
    }
    const std::string_view rest = trimmed.substr(i);
    auto wide = std::find_if(std::begin(kWideSeparators), std::end(kWideSeparators),
                             [&](std::string_view s) { return rest.starts_with(s); });
    if (wide != std::end(kWideSeparators)) {
      i += wide->size();
      continue;
    }
    if (rest.starts_with("\uFF0B")) {
      out += '+';
      i += std::string_view("\uFF0B").size();
      continue;
    }
    out += c;
    ++i;
  }
  if (out.starts_with("+86")) out.erase(0, 3);
  else if (out.starts_with("0086")) out.erase(0, 4);
  return out;
}


// Whether the value holds nothing but what a number is written with: digits (full-width too),
// white space, "+", hyphens and dashes, points and round brackets. Such a value is read whole; any
// other (a remark, a slash between two numbers, an extension word) is searched for numbers.
bool only_number_characters(std::string_view trimmed) {
  for (char32_t c : text::code_points(trimmed)) {
    const bool digit = (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19);
    const bool mark = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000 || c == 0xA0 || c == U'+' ||
                      c == 0xFF0B || c == U'-' || c == 0xFF0D || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 ||
                      c == U'.' || c == U'(' || c == U')' || c == 0xFF08 || c == 0xFF09;
    if (!digit && !mark) return false;
  }
  return true;
}

// How a number is shown beside the value: a Chinese one as written at home ("139 1234 5678",
// "021 6234 5678"), another with its country code ("+1 415-555-0100").
std::string shown_form(const PhoneNumberUtil& util, const PhoneNumber& number) {
  PhoneNumber bare;  // the extension is shown apart
  bare.set_country_code(number.country_code());
  bare.set_national_number(number.national_number());
  if (number.has_italian_leading_zero()) bare.set_italian_leading_zero(number.italian_leading_zero());
  if (number.has_number_of_leading_zeros()) bare.set_number_of_leading_zeros(number.number_of_leading_zeros());
  std::string out;
  util.Format(bare, bare.country_code() == 86 ? PhoneNumberUtil::NATIONAL : PhoneNumberUtil::INTERNATIONAL, &out);
  return out;
}

// `shown`: whether the reading carries the shown form, the costly part of a reading (the library
// picks a formatting pattern by regular expressions); a comparison needs none.
PhoneReading number_reading(const PhoneNumberUtil& util, const PhoneNumber& number, std::string canonical, bool shown) {
  PhoneReading out{PhoneKind::Number, std::move(canonical), shown ? shown_form(util, number) : std::string(),
                   number.extension(), {}};
  return out;
}

// Whether a valid Chinese reading is a number as it is written here: with a country code or "00",
// with its trunk "0", or of a kind other than a fixed line (a mobile, a 400 number). A fixed line
// of ten or more digits written without any of them ("415 555 0100") is how a foreign number
// looks without its country code, not how a Chinese line is written.
bool written_as_chinese(PhoneNumberUtil::PhoneNumberType type, std::string_view trimmed, std::string_view digits) {
  if (trimmed.starts_with("+") || trimmed.starts_with("\uFF0B")) return true;
  if (digits.starts_with("0") || digits.starts_with("86") || digits.size() < kFewestInternationalDigits) return true;
  return type != PhoneNumberUtil::FIXED_LINE;
}

// The reading of a value that is one number as a whole (its digit count already checked): a
// Number, a Foreign one, else Unread. `as_written` applies written_as_chinese; without it the
// value is read as versions before it did.
PhoneReading whole_value_reading(const PhoneNumberUtil& util, std::string_view trimmed, bool as_written,
                                 bool shown = true) {
  std::string digits(trimmed);
  util.NormalizeDigitsOnly(&digits);
  const std::string text(trimmed);
  PhoneNumber home;
  const bool read = util.Parse(text, kHomeRegion, &home) == PhoneNumberUtil::NO_PARSING_ERROR;
  bool foreign = false;
  // A number is valid exactly when the library finds its type (IsValidNumber asks the same patterns
  // GetNumberType does): one lookup answers both questions, and each lookup matches a dozen of the
  // library's regular expressions, most of an import row's cost.
  const auto type = read ? util.GetNumberType(home) : PhoneNumberUtil::UNKNOWN;
  if (type != PhoneNumberUtil::UNKNOWN) {
    if (!as_written || written_as_chinese(type, trimmed, digits)) {
      if (auto canonical = e164(util, home)) return number_reading(util, home, std::move(*canonical), shown);
    } else {
      foreign = true;
    }
  }
  // Digits that make no Chinese number may begin with a country code written without "+" or "00"
  // ("1 (415) 555-0100", "852 9123 4567").
  if (digits.size() >= kFewestInternationalDigits && starts_with_digit(trimmed)) {
    PhoneNumber abroad;
    if (util.Parse("+" + text, "ZZ", &abroad) == PhoneNumberUtil::NO_PARSING_ERROR && util.IsValidNumber(abroad)) {
      if (auto canonical = e164(util, abroad)) return number_reading(util, abroad, std::move(*canonical), shown);
    }
  }
  if (foreign) return {PhoneKind::Foreign, digits, digits, {}, {}};
  // A number of a plan the library's data does not know (yet), in a length that region's numbers have.
  if (read && util.IsPossibleNumber(home)) {
    if (auto canonical = e164(util, home)) return number_reading(util, home, std::move(*canonical), shown);
  }
  return {PhoneKind::Unread, separators_removed(trimmed), {}, {}, {}};
}

// The extension written right after a number found in text: "转 801", "分机801", "ext. 801", "x801",
// "#801" (the library reads "ext" itself, not the Chinese words).
std::string extension_after(std::string_view rest) {
  static constexpr std::string_view kMarks[] = {"\u8F6C", "\u8F49", "\u5206\u673A", "\u5206\u6A5F", "ext.", "ext",
                                                "EXT", "x", "X", "#", "\uFF03"};
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with("\u3000")) rest.remove_prefix(std::string_view("\u3000").size());
  };
  skip_blanks();
  auto mark = std::find_if(std::begin(kMarks), std::end(kMarks), [&](std::string_view m) { return rest.starts_with(m); });
  if (mark == std::end(kMarks)) return {};
  rest.remove_prefix(mark->size());
  skip_blanks();
  std::string out;
  while (!rest.empty() && is_ascii_digit(rest.front()) && out.size() < 8) {
    out += rest.front();
    rest.remove_prefix(1);
  }
  return out;
}

// The numbers inside a text, read as its first one with the others beside it; none found gives
// the kind NoNumber (the caller then keeps the reading of the whole value).
PhoneReading reading_in_text(const PhoneNumberUtil& util, std::string_view trimmed, bool shown) {
  // A cell is short; a longer text is not searched (the search's cost grows with it).
  constexpr std::size_t kLongestSearched = 400;
  constexpr int kMatcherTries = 16;
  constexpr std::size_t kMostNumbers = 4;
  PhoneReading out;
  if (trimmed.size() > kLongestSearched) return out;
  const std::string text(trimmed);
  PhoneNumberMatcher matcher(util, text, kHomeRegion, PhoneNumberMatcher::VALID, kMatcherTries);
  while (matcher.HasNext() && out.others.size() + 1 < kMostNumbers) {
    PhoneNumberMatch match;
    if (!matcher.Next(&match)) break;
    if (out.kind != PhoneKind::NoNumber) {
      out.others.push_back(match.raw_string());
      continue;
    }
    PhoneReading first = whole_value_reading(util, match.raw_string(), true, shown);
    if (first.kind == PhoneKind::Unread) {
      auto canonical = e164(util, match.number());
      if (!canonical) continue;
      first = number_reading(util, match.number(), std::move(*canonical), shown);
    }
    if (first.extension.empty()) first.extension = match.number().extension();
    if (first.extension.empty()) {
      first.extension = extension_after(std::string_view(text).substr(static_cast<std::size_t>(match.end())));
    }
    out = std::move(first);
  }
  return out;
}
}  // namespace

bool is_shortened_number(std::string_view typed) {
  const std::string_view s = text::trim(typed);
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (!digits()) return false;
  // The decimal mark of the writer's locale: a point, or a comma (German, French, Russian Excel).
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    if (!digits()) return false;
  }
  // The exponent as spreadsheets write it: signed, of one to three digits ("E+10", "E+010").
  if (i + 1 >= s.size() || (s[i] != 'E' && s[i] != 'e') || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
  i += 2;
  const std::size_t exponent = i;
  return digits() && i == s.size() && i - exponent <= 3;
}

namespace {

PhoneReading reading_of(std::string_view typed, bool shown) {
  const std::string_view trimmed = text::trim(typed);
  if (is_shortened_number(trimmed)) return {PhoneKind::Shortened, {}, {}, {}, {}};
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::string digits(trimmed);
  util.NormalizeDigitsOnly(&digits);
  if (digits.size() < kFewestDigits ||
      std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits.front(); })) {
    return {};
  }
  const bool one_number = only_number_characters(trimmed);
  PhoneReading whole;
  if (one_number) {
    whole = whole_value_reading(util, trimmed, true, shown);
    if (whole.kind != PhoneKind::Unread) return whole;
  }
  PhoneReading found = reading_in_text(util, trimmed, shown);
  if (found.kind != PhoneKind::NoNumber) return found;
  return one_number ? whole : whole_value_reading(util, trimmed, true, shown);
}

}  // namespace

PhoneReading read_phone(std::string_view typed) { return reading_of(typed, true); }

PhoneReading compared_phone(std::string_view typed) { return reading_of(typed, false); }

std::vector<std::string> earlier_comparison_forms(std::string_view typed) {
  return earlier_comparison_forms(typed, compared_phone(typed).kind);
}

std::vector<std::string> earlier_comparison_forms(std::string_view typed, PhoneKind kind) {
  if (kind == PhoneKind::NoNumber || kind == PhoneKind::Shortened) return {};
  const std::string_view trimmed = text::trim(typed);
  std::vector<std::string> out;
  for (std::string form : {std::string(trimmed), separators_removed(trimmed),
                           whole_value_reading(*PhoneNumberUtil::GetInstance(), trimmed, false, false).canonical}) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  }
  return out;
}

}  // namespace corvalen::phone
