/*
 * Merges three states of one client record (sent, loaded, stored) key by key into the form to
 * write. Both comparisons in plan_member_save go through same_form_value, so the notion of an
 * empty value is the same for spotting an edit and for spotting a colleague's change.
 */
#include "commands/crm/form_edits.hpp"

#include <algorithm>
#include <array>

#include "models/json_member.hpp"
#include "models/member.hpp"
#include "models/member_fields.hpp"

namespace corvalen {
namespace {

using models::json_member;

// The number 0, false and an empty list are values here, not empties.
bool empty_value(const nlohmann::json* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

}  // namespace

const std::vector<std::string_view>& member_form_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : models::member_field_names()) out.push_back(entry.key);
    return out;
  }();
  return keys;
}

// Two empties of different kinds match, and one empty never matches a value. Otherwise JSON
// equality decides: 170 equals 170.0 but not the text "170".
bool same_form_value(const nlohmann::json* a, const nlohmann::json* b) {
  if (empty_value(a) || empty_value(b)) return empty_value(a) && empty_value(b);
  return *a == *b;
}

MemberSavePlan plan_member_save(const nlohmann::json& sent, const nlohmann::json& loaded,
                                const nlohmann::json& current) {
  MemberSavePlan plan;
  plan.form = sent.is_object() ? sent : nlohmann::json::object();
  for (std::string_view key : member_form_keys()) {
    const std::string k(key);
    const nlohmann::json* mine = json_member(sent, key);
    const nlohmann::json* before = json_member(loaded, key);
    const nlohmann::json* now = json_member(current, key);
    const bool edited = !same_form_value(mine, before);
    const bool changed_meanwhile = !same_form_value(now, before);
    // With 170 loaded and 172 stored, sending 175 is edited and contested; sending 170 keeps 172;
    // sending 172 is an edit already stored, so it enters no list.
    if (edited && !same_form_value(mine, now)) {
      plan.edited.push_back(k);
      if (changed_meanwhile) plan.contested.push_back(k);
      // A contact value without a text keeps what is stored; a cleared one must say so.
      if (empty_value(mine) && models::is_contact_key(key)) plan.form[k] = "";
      continue;
    }
    if (changed_meanwhile && !edited) plan.kept.push_back(k);
    // An unedited key the stored record lacks is erased, so that a stale sent value is not written
    // back.
    if (now) plan.form[k] = *now;
    else plan.form.erase(k);
  }
  return plan;
}

}  // namespace corvalen
