// Reading a phone number as people write it (libphonenumber, with China as the region of a number
// written without a country), for comparing numbers: the stored and shown value is always what the
// user typed, this only says which number it is. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalen::phone {

// The fewest digits a value needs to be taken for a phone number: a local number without its area
// code has seven or eight.
inline constexpr std::size_t kFewestDigits = 7;

enum class PhoneKind {
  Number,     // a number the library reads: `canonical` is its E.164 form ("+8613912345678")
  Foreign,    // ten or more digits written without a country code or a trunk "0" that make no
              // Chinese number as it is written here (the data would take "415 555 0100" for a
              // Dandong line without its 0), nor a number with its first digits as country code:
              // kept apart from every Chinese number, `canonical` is its digits
  NoNumber,   // too few digits ("无", "-", "未留", "0", "/"), or one digit repeated ("00000000000")
  Shortened,  // a number as a spreadsheet shows it in scientific notation ("1.38001E+10")
  Unread,     // digits the library does not read as a number: `canonical` is the value without
              // white space, hyphens, dashes and round brackets, and without a leading "+86" / "0086"
};

struct PhoneReading {
  PhoneKind kind = PhoneKind::NoNumber;
  std::string canonical;
  // The number as read, for showing beside the value: "139 1234 5678", "021 6234 5678",
  // "+1 415-555-0100"; the digits of a Foreign one; empty for the other kinds.
  std::string shown;
  // The extension written after the number ("021-62345678 转 801", "… ext 801"): "801".
  std::string extension;
  // The further numbers of a value holding several ("137 0000 1111 / 137 0000 2222"), as written;
  // only the first is the client's number to compare.
  std::vector<std::string> others;
};

// Which number `typed` is. Spellings of one number give one Number: full-width digits, any
// separators, "+86", "0086", "86" before a mobile number, a trunk "0", an area code with or
// without "+86", "00" as the international prefix, and a country code written without "+"
// ("1 (415) 555-0100") when the digits make no Chinese number but do make a number of that country.
// A value that holds more than a number is read as an agency writes a phone cell: the number
// inside a remark ("13912345678（本人）", "手机：139…"), the first of several numbers, an
// extension split off ("转", "分机", "ext", "x", "#").
PhoneReading read_phone(std::string_view typed);

// The same reading without `shown` (left empty), for comparing numbers: it costs a fraction of the
// whole reading, which the library's formatting dominates.
PhoneReading compared_phone(std::string_view typed);

// The comparison forms earlier versions of the blind index made of `typed`: the trimmed value as
// typed, the value without separators and a leading +86 / 0086, and the E.164 form of the whole
// value as the library read it before cells were read as written. Distinct, in that order; empty
// for a value that read_phone finds no number in (NoNumber, Shortened).
std::vector<std::string> earlier_comparison_forms(std::string_view typed);
// The same for a value whose kind (compared_phone) the caller has read already.
std::vector<std::string> earlier_comparison_forms(std::string_view typed, PhoneKind kind);

// Whether `typed` is a number in scientific notation with a signed exponent ("1.38001E+10",
// "1,38E+10", "8.6139e+012"), as a spreadsheet writes a long number it shows shortened: its other
// digits are lost.
bool is_shortened_number(std::string_view typed);

}  // namespace corvalen::phone
