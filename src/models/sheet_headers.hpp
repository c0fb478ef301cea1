// The column titles a client spreadsheet names each import field by: Simplified Chinese, the same
// words in Traditional characters, and English. The cloud stand-in's header mapping reads it, and
// the page's local fallback (web/src/utils/excelImport.js) reads it from the table the build writes
// (tools/member_fields_table). Pure.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace corvalen::models {

struct SheetHeader {
  std::string_view field;   // the import's field name: "name", "education", "birthYear", "phone"
  std::string_view header;  // a title that names it: "姓名", "學歷", "Date of birth"
};

std::span<const SheetHeader> sheet_headers();

// The field a column title names: the table's entry equal to the title compared without blanks,
// full-width letters and brackets as ASCII and Latin letters in any case; none for a title the
// table does not list.
std::optional<std::string_view> sheet_header_field(std::string_view title);

}  // namespace corvalen::models
