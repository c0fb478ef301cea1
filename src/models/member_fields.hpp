// The one table of a client record's fields: each field's stored name (as the conflict log, the
// edit versions and the member payload name it: a column field, "x.<key>" of the extended profile,
// "m.<key>" of the mate preferences), its payload column where it has one, the key of the client
// form, the word the form shows for it, the word the detail page shows for it and how the member
// bounds measure it. The conflict history, the member bounds, the two texts a write stores and the
// save's key of a field all read it; the page's table (web/src/generated/memberFields.json) is
// printed from it at build time by tools/member_fields_table.cpp. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalen::models {

// How the member bounds measure a field's value: as a short text (a name, a contact, a value from
// a fixed set), as a free text, or not as a text (a column's number or yes/no, bounded otherwise).
enum class MemberFieldBound { None, Short, Free };

struct MemberFieldName {
  std::string_view field;   // stored name: "birth_date", "cert_tel", "x.tel", "m.mateCity"
  std::string_view column;  // the payload's column key ("cert_phone" for "cert_tel"); "" for x. and m.
  std::string_view key;     // the form's key: "birthDate", "certPhone", "phone", "mateCity"
  std::string_view label;   // the form's word: "出生日期", "手机认证", "手机号", "对方城市要求"
  std::string_view detail_label;  // the detail page's word: "出生日期", "手机", "学历详情"; "" where it shows none
  MemberFieldBound bound;
};

// The import's other name of the highest education ("education"): its word, bound and place in
// the member bounds are the highest education's.
inline constexpr std::string_view kImportEducationKey = "education";

// Every field of a client record a member edit can change, in the order the client form shows them
// (the status, which it does not show, last).
std::span<const MemberFieldName> member_field_names();

// The entry of a stored field name, or of a form key; none for one the table does not list.
const MemberFieldName* member_field_by_name(std::string_view field);
const MemberFieldName* member_field_by_key(std::string_view key);

// The form's key of a stored field name: the table's; for a key of the two texts the table does not
// list, the key after its "x." or "m." prefix.
std::string member_form_key_of_field(std::string_view field);

// The key a field of the two texts names after its "x." or "m." prefix ("x.bloodType" ->
// "bloodType", "m.mateCity" -> "mateCity", also for the contact values: "x.im" -> "im"), unchecked;
// none for a field without either prefix.
std::optional<std::string_view> prefixed_field_key(std::string_view field);
// The same for one of the two prefixes alone: the extended profile's ("x.") and the mate
// preferences' ("m."); none for a field without that prefix.
std::optional<std::string_view> extra_profile_field_key(std::string_view field);
std::optional<std::string_view> mate_preference_field_key(std::string_view field);
// The stored name of a key of the extended profile ("x.<key>") and of the mate preferences
// ("m.<key>"), unchecked.
std::string extra_profile_field(std::string_view key);
std::string mate_preference_field(std::string_view key);

// The form keys of the extended profile (36: the four contact values last) and of the mate
// preferences (19), in the table's order otherwise.
std::span<const std::string_view> extra_profile_keys();
std::span<const std::string_view> mate_preference_keys();

// The form's word for a form key ("education", the import's other name of the education, takes
// the education's); the key itself for one the table does not list.
std::string_view member_field_label(std::string_view key);

}  // namespace corvalen::models
