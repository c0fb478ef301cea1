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

// A phone cell as agencies write it is read as the number it holds: inside a remark, the first of
// two numbers with the second kept beside it, an extension split off.
TEST(ReadPhone, ACellIsReadAsTheNumberItHolds) {
  const struct {
    const char* cell;
    const char* number;  // the E.164 form it reads as
    const char* shown;
    const char* extension;
    std::vector<std::string> others;
  } table[] = {
      {"13912345678（本人）", "+8613912345678", "139 1234 5678", "", {}},
      {"139-1234-5678（母亲）", "+8613912345678", "139 1234 5678", "", {}},
      {"本人：139 1234 5678", "+8613912345678", "139 1234 5678", "", {}},
      {"137 0000 1111 / 137 0000 2222", "+8613700001111", "137 0000 1111", "", {"137 0000 2222"}},
      {"13912345678、13812345678", "+8613912345678", "139 1234 5678", "", {"13812345678"}},
      {"13912345678 13800138000", "+8613912345678", "139 1234 5678", "", {"13800138000"}},
      {"021-62345678 转 801", "+862162345678", "021 6234 5678", "801", {}},
      {"021-62345678转801", "+862162345678", "021 6234 5678", "801", {}},
      {"(021) 6234 5678 分机 12", "+862162345678", "021 6234 5678", "12", {}},
      {"021-6234 5678 ext 801", "+862162345678", "021 6234 5678", "801", {}},
      {"+44 20 7946 0958（英国）", "+442079460958", "+44 20 7946 0958", "", {}},
  };
  for (const auto& c : table) {
    const PhoneReading r = read_phone(c.cell);
    EXPECT_EQ(r.kind, PhoneKind::Number) << c.cell;
    EXPECT_EQ(r.canonical, c.number) << c.cell;
    EXPECT_EQ(r.shown, c.shown) << c.cell;
    EXPECT_EQ(r.extension, c.extension) << c.cell;
    EXPECT_EQ(r.others, c.others) << c.cell;
  }
  // A remark with no number in it is no number; digits the library reads in no way keep the
  // comparison of earlier versions: without separators and a leading +86.
  EXPECT_EQ(read_phone("本人不留电话").kind, PhoneKind::NoNumber);
  const PhoneReading unread = read_phone("1234 5678 9012 3456 7890");
  EXPECT_EQ(unread.kind, PhoneKind::Unread);
  EXPECT_EQ(unread.canonical, "12345678901234567890");
  // Digits the data would let through as a number longer than E.164 allows are no number either
  // (found by the reader's fuzz target).
  EXPECT_NE(read_phone("008200(500 8200(500 52").kind, PhoneKind::Number);
}

// Ten digits without a country code or a trunk 0 that only a Chinese fixed line without its 0
// would make are kept apart as a foreign number: its spellings meet each other, never a Chinese
// number; written with its country code the number is read as that country's.
TEST(ReadPhone, AForeignNumberIsReadWithItsPrefixOrKeptApart) {
  const PhoneReading bare = read_phone("415 555 0100");
  EXPECT_EQ(bare.kind, PhoneKind::Foreign);
  EXPECT_EQ(bare.canonical, "4155550100");
  for (const char* same : {"4155550100", "(415) 555-0100", "415-555-0100"}) {
    EXPECT_EQ(read_phone(same).kind, PhoneKind::Foreign) << same;
    EXPECT_EQ(read_phone(same).canonical, bare.canonical) << same;
  }
  EXPECT_NE(read_phone("0415 555 0100").canonical, bare.canonical) << "a Dandong line written with its 0";
  EXPECT_EQ(read_phone("0415 555 0100").kind, PhoneKind::Number);
  EXPECT_EQ(read_phone("2079460958").kind, PhoneKind::Foreign);
  for (const char* prefixed : {"+1 415 555 0100", "001 415 555 0100", "1 (415) 555-0100", "美国 +1 415 555 0100"}) {
    EXPECT_EQ(read_phone(prefixed).kind, PhoneKind::Number) << prefixed;
    EXPECT_EQ(read_phone(prefixed).canonical, "+14155550100") << prefixed;
  }
  EXPECT_EQ(read_phone("400 820 8820").kind, PhoneKind::Number) << "a 400 number is no fixed line";
}

// The forms earlier versions hashed, which the lookups also try while a database's hashes are
// made again: as typed, without separators, and the whole value as the library read it before.
TEST(ReadPhone, EarlierComparisonFormsAreTheFormsOfEarlierVersions) {
  EXPECT_EQ(earlier_comparison_forms(" +86 139-1234-5678 "),
            (std::vector<std::string>{"+86 139-1234-5678", "13912345678", "+8613912345678"}));
  EXPECT_EQ(earlier_comparison_forms("4155550100"), (std::vector<std::string>{"4155550100", "+864155550100"}));
  EXPECT_TRUE(earlier_comparison_forms("无").empty());
  EXPECT_TRUE(earlier_comparison_forms("1.38001E+10").empty());
}

}  // namespace
}  // namespace corvalen::phone
