// The bounds of the free values a member write stores as they come: the texts and lists of the
// record (add_member, update_member, every row of bulk_add_members), and the ranges of its numbers. Each is far above what the
// page's form or a spreadsheet holds (the form sets no length of its own), so that only a runaway
// or hostile value is refused, before anything is written, with a message that names the field;
// without them one call could store megabytes that every list page and export then carries. Pure.
#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace corvalen {

// Characters (code points) of a name, a contact (phone, WeChat id, QQ) or a value from a fixed set
// or a date (gender, status, education, marital status, the registration, expiry and birth dates).
inline constexpr std::size_t kMemberShortTextChars = 100;
// Characters of every other stored text (self-introduction, notes, places, the avatar's address,
// ...): all the texts of one field together, when it holds a list.
inline constexpr std::size_t kMemberFreeTextChars = 5000;
// Entries of one field that holds a list or an object (hobbies given as a list, the accepted
// marital states, ...), counted through nested lists and objects: every value that is no list or
// object, and every empty one, so that a deep chain of single lists is one entry.
inline constexpr std::size_t kMemberListEntries = 200;

// UNKNOWN_ERROR naming the first stored field of the member input `data` over its bound:
// "{field}过长（最多 {} 个字符）" or "{field}条目过多（最多 {} 项）", the field by the form's word
// for it; then the first number (height, weight, income and the mate's ages, heights, weights and
// income) that is given but is no JSON integer within its form input's range, which the write would
// otherwise store as nothing: "{field}应为 {min} 到 {max} 之间的整数". Keys the write does not store are not looked at, nor a field that holds what `stored`
// (the record as it stands, in the form's shape) holds for it: a record written before the bounds
// or by an older peer stays editable in its other fields. None when every field is within bounds.
std::optional<AppError> member_input_refusal(const nlohmann::json& data, const nlohmann::json* stored = nullptr);

}  // namespace corvalen
