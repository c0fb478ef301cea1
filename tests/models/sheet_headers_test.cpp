#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "models/sheet_headers.hpp"

namespace corvalen::models {
namespace {

// Titles as agencies' sheets write them: spaced out to the column's width, typed in an input
// method's full-width mode, in Traditional characters and English.
TEST(SheetHeaders, TitlesAreReadWhateverTheirBlanksWidthAndCase) {
  struct Case {
    std::string_view title;
    std::optional<std::string_view> field;
  };
  const Case cases[] = {
      {"姓名", "name"},
      {"姓\u3000名", "name"},
      {" 姓 名 ", "name"},
      {"\uFF2E\uFF41\uFF4D\uFF45", "name"},
      {"身高 (cm)", "height"},
      {"身高（cm）", "height"},
      {"身高(CM)", "height"},
      {"Date of birth", "birthDate"},
      {"DateOfBirth", "birthDate"},
      {"出生年月日", "birthDate"},
      {"手机号码", "phone"},
      {"電話號碼", "phone"},
      {"聯絡電話", "phone"},
      {"微信號", "wechat"},
      {"Marital Status", "maritalStatus"},
      {"年齡", "age"},
      {"星座", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sheet_header_field(c.title), c.field) << c.title;
  }
}

}  // namespace
}  // namespace corvalen::models
