/*
 * Turns member records into two text forms for AI prompts: a labelled Chinese line for one client
 * and a JSON array for a list of candidates. Both take the name through mask_client_name, the age
 * through age_from_birth_date and the free-text answers through json_string_field, which digs them
 * out of JSON columns. They differ in how they show a gap: the line spells it out in words, while
 * the array uses null for plain columns, "未知" for the age and an empty string for the JSON
 * answers. Nothing is kept between calls.
 */
#include "commands/matchmaker_dashboard.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/masking.hpp"
#include "models/enums.hpp"
#include "utils/age.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kUnknown = "未知";

// Two-way choice: whatever parse_gender does not turn into Female is labelled "男".
std::string_view gender_label(std::string_view gender) {
  return models::parse_gender(gender) == models::Gender::Female ? "女" : "男";
}

// Stands in for free-text answers, where json_string_field reports absence as an empty string;
// optional columns use kUnknown instead.
std::string or_none(std::string text) { return text.empty() ? std::string("无") : text; }

// Keeps an absent column as JSON null, so that a reader of the brief can tell "not recorded" from
// false or 0.
template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string age_from_birth_date(std::optional<std::string_view> birth_date, const LocalDate& today) {
  if (!birth_date) return std::string(kUnknown);
  auto age = age_in_full_years(*birth_date, today);
  return age ? std::to_string(*age) : std::string(kUnknown);
}

std::string age_from_birth_date(std::optional<std::string_view> birth_date) {
  return age_from_birth_date(birth_date, local_today());
}

// Absent text, unparsable JSON, a root that is not an object, a missing key and a value of another
// type all end as an empty string. For example, {"values": 5} asked for "values" gives "", because
// the number is not converted.
std::string json_string_field(const std::optional<std::string>& json_text, std::string_view key) {
  if (!json_text) return {};
  nlohmann::json doc = corvalen::json_text::parse_stored_or_discarded(*json_text);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string format_client_profile_text(const models::Member& m) {
  auto number = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(kUnknown); };
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string(kUnknown); };
  // An unrecorded house or car reads "否", the same as a recorded false; candidate_brief_json keeps
  // the two apart.
  auto flag = [](const std::optional<bool>& v) { return v.value_or(false) ? "是" : "否"; };
  // The view borrows the string inside `m`, so it must not outlive the member; here it is used
  // within this call only.
  std::optional<std::string_view> birth;
  if (m.birth_date) birth = *m.birth_date;
  // The fourteen placeholders are filled by position, so a label and its argument must move
  // together. Units belong to the template and stay when the value is missing: an age of 33 with
  // no height gives "年龄：33岁，身高：未知cm".
  return fmt::format(
      "称谓：{}，性别：{}，年龄：{}岁，身高：{}cm，学历：{}，年收入：{}万，城市：{}，婚史：{}，有房：{}，有车：{}，"
      "核心择偶要求：{}，其他要求：{}，个人介绍：{}，三观：{}",
      mask_client_name(m.name, m.gender), gender_label(m.gender), age_from_birth_date(birth), number(m.height),
      text(m.highest_education), number(m.annual_income), text(m.current_residence), text(m.marital_status),
      flag(m.has_house), flag(m.has_car), or_none(json_string_field(m.mate_preferences, "coreRequirements")),
      or_none(json_string_field(m.mate_preferences, "mateOtherRequirements")),
      or_none(json_string_field(m.extra_profile, "selfIntro")), or_none(json_string_field(m.extra_profile, "values")));
}

std::string candidate_brief_json(const std::vector<models::Member>& members) {
  // nlohmann's object keeps its members in byte order of their keys, which is the order wanted.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : members) {
    std::optional<std::string_view> birth;
    if (m.birth_date) birth = *m.birth_date;
    // Each inner pair begins with a string, which makes nlohmann build an object rather than an
    // array. The age goes in as text, while height and income stay as their own values or null.
    out.push_back({{"candidateId", m.id},
                   {"name", mask_client_name(m.name, m.gender)},
                   {"gender", gender_label(m.gender)},
                   {"age", age_from_birth_date(birth)},
                   {"height", or_null(m.height)},
                   {"education", or_null(m.highest_education)},
                   {"annualIncome", or_null(m.annual_income)},
                   {"currentResidence", or_null(m.current_residence)},
                   {"maritalStatus", or_null(m.marital_status)},
                   {"hasHouse", or_null(m.has_house)},
                   {"hasCar", or_null(m.has_car)},
                   {"selfIntro", json_string_field(m.extra_profile, "selfIntro")},
                   {"values", json_string_field(m.extra_profile, "values")},
                   {"coreRequirements", json_string_field(m.mate_preferences, "coreRequirements")}});
  }
  try {
    // dump() throws on text that is not valid UTF-8. One such string in one member therefore turns
    // the whole list into "[]", not just that member's entry.
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

}  // namespace corvalen
