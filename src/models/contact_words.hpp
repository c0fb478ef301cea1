// The words agencies write in a WeChat or QQ cell where a client gave no id: words for "none" and
// words that send the reader to the phone. domain/sensitive's is_placeholder_id compares a value
// with them; the page's import reads them from the table the build writes (tools/member_fields_table)
// to tell the rows its duplicate check cannot recognise. Pure.
#pragma once

#include <span>
#include <string_view>

namespace corvalen::models {

// In lower case, as values are compared once folded to ASCII width and lowered.
std::span<const std::string_view> placeholder_id_words();

}  // namespace corvalen::models
