// Reading a phone number as people write it (libphonenumber, with China as the region of a number
// written without a country), for comparing numbers: the stored and shown value is always what the
// user typed, this only says which number it is. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvalen::phone {

// The fewest digits a value needs to be taken for a phone number: a local number without its area
// code has seven or eight.
inline constexpr std::size_t kFewestDigits = 7;

enum class PhoneKind {
  Number,     // a number the library reads: `canonical` is its E.164 form ("+8613912345678")
  NoNumber,   // too few digits ("无", "-", "未留", "0", "/"), or one digit repeated ("00000000000")
  Shortened,  // a number as a spreadsheet shows it in scientific notation ("1.38001E+10")
  Unread,     // digits the library does not read as a number: `canonical` is the value without
              // white space, hyphens, dashes and round brackets, and without a leading "+86" / "0086"
};

struct PhoneReading {
  PhoneKind kind = PhoneKind::NoNumber;
  std::string canonical;
};

// Which number `typed` is. Spellings of one number give one Number: full-width digits, any
// separators, "+86", "0086", "86" before a mobile number, a trunk "0", an area code with or
// without "+86", "00" as the international prefix, and a country code written without "+"
// ("1 (415) 555-0100") when the digits make no Chinese number but do make a number of that country.
PhoneReading read_phone(std::string_view typed);

// Whether `typed` is a number in scientific notation with a signed exponent ("1.38001E+10",
// "1,38E+10", "8.6139e+012"), as a spreadsheet writes a long number it shows shortened: its other
// digits are lost.
bool is_shortened_number(std::string_view typed);

}  // namespace corvalen::phone
