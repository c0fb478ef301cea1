/*
 * Replaces names and contact values with shortened forms when the viewer doesn't own the client.
 * Both whole-client functions decide through owned_by, then use the same name and contact helpers,
 * one on a Member record and the other on a JSON object.
 */
#include "domain/masking.hpp"

#include <array>

#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {

namespace {

// The size must equal the number of entries. Spare slots would hold empty texts, and since every
// name starts with an empty text, all names would then keep two characters.
constexpr std::array<std::string_view, 31> kCompoundSurnames = {
    "欧阳", "太史", "端木", "上官", "司马", "东方", "独孤", "南宫", "万俟", "闻人", "夏侯",
    "诸葛", "尉迟", "公羊", "赫连", "澹台", "皇甫", "宗政", "濮阳", "公冶", "太叔", "申屠",
    "公孙", "慕容", "仲孙", "钟离", "长孙", "宇文", "司徒", "鲜于", "司空",
};

constexpr std::string_view kMaskedOther = "***";

// A client without an owner belongs to no viewer, so it is masked for everyone to whom masking
// applies.
bool owned_by(std::optional<std::int64_t> owner, std::int64_t viewer) { return owner && *owner == viewer; }

void mask_contacts_in(nlohmann::json& object) {
  for (std::string_view key : models::kContactKeys) {
    auto it = object.find(key);
    if (it != object.end()) *it = mask_contact_json(key, *it);
  }
}

}  // namespace

// Prefixes are compared as bytes, but the surname is cut by characters: "司马光" with "male" gives
// "司马先生", and "王小明" gives "王先生".
std::string mask_client_name(std::string_view name, std::string_view gender) {
  std::size_t surname_chars = 1;
  for (std::string_view compound : kCompoundSurnames) {
    if (name.starts_with(compound)) {
      surname_chars = 2;
      break;
    }
  }
  std::string_view surname = text::first_chars(name, surname_chars);
  if (surname.empty()) return "神秘客户";
  std::string out(surname);
  out += gender == "male" ? "先生" : gender == "female" ? "女士" : "客户";
  return out;
}

std::string mask_contact_value(std::string_view value) {
  const std::size_t n = text::char_count(value);
  if (n <= 6) return std::string(kMaskedOther);
  // Short values would show almost every character with the 3 + 4 form, so they keep less.
  const std::size_t keep_front = n >= 11 ? 3 : 2;
  const std::size_t keep_back = n >= 11 ? 4 : 2;
  std::string out(text::first_chars(value, keep_front));
  out += "****";
  out += text::last_chars(value, keep_back);
  return out;
}

nlohmann::json mask_contact_json(std::string_view key, const nlohmann::json& value) {
  if (value.is_null()) return value;
  if (!value.is_string()) return std::string(kMaskedOther);
  const auto& text_value = value.get_ref<const std::string&>();
  if (text_value.empty()) return value;
  if (key == "phone") return mask_contact_value(text_value);
  return std::string(kMaskedOther);
}

void mask_profile_json(models::Member& member, std::optional<std::int64_t> viewer_id) {
  member.is_masked = viewer_id && !owned_by(member.matchmaker_id, *viewer_id);
  if (!member.is_masked) return;
  member.name = mask_client_name(member.name, member.gender);
  if (!member.extra_profile) return;
  // A text stored before nesting was bounded is read with its deepest parts as null.
  auto profile = json_text::parse_stored_or_discarded(*member.extra_profile);
  if (profile.is_discarded()) return;
  if (profile.is_object()) mask_contacts_in(profile);
  member.extra_profile = models::json_reader::dump_compact(profile);
}

bool mask_member_view(nlohmann::json& view, std::optional<std::int64_t> owner_id, bool restricted,
                      std::int64_t viewer_id) {
  const bool masked = restricted && !owned_by(owner_id, viewer_id);
  if (!view.is_object()) return masked;
  // Set before the early return, so unmasked objects carry the flag too.
  view["isMasked"] = masked;
  if (!masked) return masked;
  auto name = view.find("name");
  if (name != view.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    std::string gender;
    if (auto g = view.find("gender"); g != view.end() && g->is_string()) gender = g->get<std::string>();
    *name = mask_client_name(name->get_ref<const std::string&>(), gender);
  }
  mask_contacts_in(view);
  return masked;
}

}  // namespace corvalen
