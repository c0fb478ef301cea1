#include "utils/phone_number.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "utils/text.hpp"

namespace corvalen::phone {

namespace {

using i18n::phonenumbers::PhoneNumber;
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

PhoneReading read_phone(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  if (is_shortened_number(trimmed)) return {PhoneKind::Shortened, {}};
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::string digits(trimmed);
  util.NormalizeDigitsOnly(&digits);
  if (digits.size() < kFewestDigits ||
      std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits.front(); })) {
    return {PhoneKind::NoNumber, {}};
  }

  const std::string text(trimmed);
  PhoneNumber home;
  const bool read = util.Parse(text, kHomeRegion, &home) == PhoneNumberUtil::NO_PARSING_ERROR;
  if (read && util.IsValidNumber(home)) {
    if (auto canonical = e164(util, home)) return {PhoneKind::Number, std::move(*canonical)};
  }
  // Digits that make no Chinese number may begin with a country code written without "+" or "00"
  // ("1 (415) 555-0100", "852 9123 4567").
  if (digits.size() >= kFewestInternationalDigits && starts_with_digit(trimmed)) {
    PhoneNumber abroad;
    if (util.Parse("+" + text, "ZZ", &abroad) == PhoneNumberUtil::NO_PARSING_ERROR &&
        util.IsValidNumber(abroad)) {
      if (auto canonical = e164(util, abroad)) return {PhoneKind::Number, std::move(*canonical)};
    }
  }
  // A number of a plan the library's data does not know (yet), in a length that region's numbers have.
  if (read && util.IsPossibleNumber(home)) {
    if (auto canonical = e164(util, home)) return {PhoneKind::Number, std::move(*canonical)};
  }
  return {PhoneKind::Unread, separators_removed(trimmed)};
}

}  // namespace corvalen::phone
