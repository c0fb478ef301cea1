// Which number a typed phone value is: every spelling of one number reads as one number, different
// numbers never read alike, and values that are no number, or a spreadsheet's shortened one, are
// told apart from numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/phone_number.hpp"

namespace corvalen::phone {
namespace {

struct Spellings {
  std::string stored;
  std::vector<std::string> others;
};

TEST(ReadPhone, EverySpellingOfANumberReadsAsThatNumber) {
  const std::vector<Spellings> table = {
      {"13912345678",
       {"１３９１２３４５６７８", "86 139 1234 5678", "8613912345678", "+86 139 1234 5678", "0086 139 1234 5678",
        "139.1234.5678", "013912345678", "＋８６　１３９－１２３４－５６７８", "(139)1234 5678", " 139-1234-5678\n",
        "+86 (0) 139 1234 5678", "手机 13912345678"}},
      {"021-6234 5678", {"+86 21 6234 5678", "0086 21 62345678", "86 21 6234 5678", "(021)62345678", "+86 (0)21 6234 5678"}},
      {"+1 415 555 0100", {"001 415 555 0100", "1 (415) 555-0100", "14155550100", "+1-415-555-0100"}},
      {"+852 9123 4567", {"00852 9123 4567", "852 9123 4567"}},
  };
  for (const auto& [stored, others] : table) {
    const PhoneReading want = read_phone(stored);
    ASSERT_EQ(want.kind, PhoneKind::Number) << stored;
    for (const auto& other : others) {
      const PhoneReading got = read_phone(other);
      EXPECT_EQ(got.kind, PhoneKind::Number) << other;
      EXPECT_EQ(got.canonical, want.canonical) << other << " against " << stored;
    }
  }
  EXPECT_EQ(read_phone("13912345678").canonical, "+8613912345678");
  EXPECT_EQ(read_phone("021-6234 5678").canonical, "+862162345678");
  EXPECT_EQ(read_phone("1 (415) 555-0100").canonical, "+14155550100");
}

TEST(ReadPhone, DifferentNumbersNeverReadAlike) {
  // Neighbours in digits, the same digits under another area or country code, and a local number
  // beside the same digits with an area code.
  const std::vector<std::string> numbers = {
      "13912345678",      "13912345679",     "13812345678",      "139 1234 5670",   "021-6234 5678",
      "020-6234 5678",    "010 6234 5678",   "021 6234 5679",    "62345678",        "+1 415 555 0100",
      "+1 415 555 0101",  "+44 20 7946 0958", "+852 9123 4567",  "+853 6612 3456",  "+86 139 1234 5677",
      "1391234567",       "139123456789",    "+1 212 555 0100",  "0571 8888 6666",  "0571 8888 6667",
  };
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const PhoneReading a = read_phone(numbers[i]);
    EXPECT_TRUE(a.kind == PhoneKind::Number || a.kind == PhoneKind::Unread) << numbers[i];
    EXPECT_FALSE(a.canonical.empty()) << numbers[i];
    for (std::size_t j = i + 1; j < numbers.size(); ++j) {
      EXPECT_NE(a.canonical, read_phone(numbers[j]).canonical) << numbers[i] << " and " << numbers[j];
    }
  }
}

TEST(ReadPhone, TooFewDigitsOrOneDigitRepeatedIsNoNumber) {
  for (const char* typed : {"", "   ", "无", "-", "未留", "0", "不详", "/", "暂无", "n/a", "——", "000", "123456",
                            "无 0", "00000000000", "11111111111", "０００００００"}) {
    EXPECT_EQ(read_phone(typed).kind, PhoneKind::NoNumber) << typed;
  }
  EXPECT_EQ(read_phone("1234567").kind, PhoneKind::Number) << "seven digits are a local number";
}

TEST(ReadPhone, ScientificNotationIsAShortenedNumber) {
  for (const char* typed : {"1.38001E+10", "1.38E+10", " 1.38001E+10 ", "1,38001E+10", "8.61391E+12", "1.38001e+010",
                            "1E+10", "-1.2E-05"}) {
    EXPECT_TRUE(is_shortened_number(typed)) << typed;
    EXPECT_EQ(read_phone(typed).kind, PhoneKind::Shortened) << typed;
  }
  for (const char* typed : {"13800138000", "1.38001", "E+10", "1.E+10", "1.38001E+", "1.38001E+10x", "138E00138000",
                            "1.38001E+1000"}) {
    EXPECT_FALSE(is_shortened_number(typed)) << typed;
  }
}

// What the library does not read keeps the comparison of earlier versions: separators and a
// leading +86 do not count, anything else does.
TEST(ReadPhone, DigitsTheLibraryDoesNotReadAreComparedWithoutSeparators) {
  const PhoneReading noted = read_phone("139-1234-5678（本人）");
  EXPECT_EQ(noted.kind, PhoneKind::Unread);
  EXPECT_EQ(noted.canonical, "13912345678本人");
  EXPECT_EQ(read_phone("+86 13912345678（本人）").canonical, noted.canonical);
  const PhoneReading two = read_phone("13912345678、13812345678");
  EXPECT_EQ(two.kind, PhoneKind::Unread);
  EXPECT_NE(two.canonical, read_phone("13912345678").canonical);
  // Digits the data would let through as a number longer than E.164 allows are no number either
  // (found by the reader's fuzz target).
  EXPECT_EQ(read_phone("008200(500 8200(500 52").kind, PhoneKind::Unread);
}

}  // namespace
}  // namespace corvalen::phone
