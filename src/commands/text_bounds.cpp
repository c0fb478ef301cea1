/*
 * Decides whether incoming text fits its bound and words the refusal when it does not. The checks
 * walk their input in order and stop at the first text past its bound, so one error comes back
 * however many texts are too long.
 */
#include "commands/text_bounds.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvalen::text_bounds {

AppError too_long(std::string_view field, std::size_t max_chars) {
  return AppError::unknown(fmt::format("{}过长（最多 {} 个字符）", field, max_chars));
}

AppError too_many_entries(std::string_view field, std::size_t max_entries) {
  return AppError::unknown(fmt::format("{}条目过多（最多 {} 项）", field, max_entries));
}

bool over(std::string_view value, std::size_t max_chars) {
  // A character takes one to four bytes (a stray byte counts as one character).
  if (value.size() <= max_chars) return false;
  // With max_chars 100, 404 bytes hold at least 101 characters; 401 to 403 divide down to 100 and
  // go on to the count.
  if (value.size() / 4 > max_chars) return true;
  return text::char_count(value) > max_chars;
}

std::optional<AppError> first_too_long(std::initializer_list<Text> texts) {
  for (const Text& t : texts) {
    if (t.value && over(*t.value, t.max_chars)) return too_long(t.field, t.max_chars);
  }
  return std::nullopt;
}

std::optional<AppError> sheet_too_long(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& rows) {
  for (const auto& h : headers) {
    if (over(h, kSheetHeaderChars)) return too_long("表头", kSheetHeaderChars);
  }
  std::size_t chars = 0;
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      // The sum runs across all rows, so many short cells can pass the bound together.
      chars += text::char_count(cell);
      if (chars > kSheetSampleChars) return too_long("示例数据", kSheetSampleChars);
    }
  }
  return std::nullopt;
}

}  // namespace corvalen::text_bounds
