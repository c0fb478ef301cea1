// The one table of a client record's fields: each field's stored name (as the conflict log, the
// edit versions and the member payload name it: a column field, "x.<key>" of the extended profile,
// "m.<key>" of the mate preferences), its payload column where it has one, the key of the client
// form and the word the form shows for it. The conflict history, the member bounds' refusals and
// the save's key of a field all read it; the page keeps the same words by form key
// (web/src/utils/memberFields.js), and a test of the page holds the two tables together. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalen::models {

struct MemberFieldName {
  std::string_view field;   // stored name: "birth_date", "cert_tel", "x.tel", "m.mateCity"
  std::string_view column;  // the payload's column key ("cert_phone" for "cert_tel"); "" for x. and m.
  std::string_view key;     // the form's key: "birthDate", "certPhone", "phone", "mateCity"
  std::string_view label;   // the form's word: "出生日期", "手机认证", "手机号", "对方城市要求"
};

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

// The form's word for a form key ("education", the import's other name of the education, takes
// the education's); the key itself for one the table does not list.
std::string_view member_field_label(std::string_view key);

}  // namespace corvalen::models
