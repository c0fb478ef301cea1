#include "commands/crm/crm_core.hpp"

#include <array>

namespace corvalen {

std::expected<models::Member, std::string> member_from_row(const db::Statement& st) {
  return models::read_row(models::member_spec(), st);
}

std::expected<models::MemberListItem, std::string> member_list_item_from_row(const db::Statement& st) {
  return models::read_row(models::member_list_item_spec(), st);
}

void merge_missing_keys(nlohmann::json& target, nlohmann::json source) {
  if (!source.is_object() || !target.is_object()) return;
  for (auto& [key, value] : source.items()) {
    if (!target.contains(key)) target[key] = std::move(value);
  }
}

nlohmann::json member_detail_json(const models::Member& member, nlohmann::json extra_profile,
                                  nlohmann::json mate_preferences) {
  // The member keys the detail object carries, taken from the record's own JSON form.
  static constexpr std::array<std::string_view, 27> kDetailKeys = {
      "id", "clientUid", "name", "gender", "birthDate", "height", "weight", "highestEducation", "annualIncome",
      "maritalStatus", "hasHouse", "hasCar", "isStateEmployee", "nativePlace", "currentResidence",
      "registrationTime", "membershipExpireTime", "certRealName", "certEducation", "certMarriage", "certHouse",
      "certCar", "certAssets", "certPhone", "certFace", "status", "avatarUrl",
  };
  const models::OrderedJson record = models::member_to_json(member);
  nlohmann::json detail = nlohmann::json::object();
  for (std::string_view key : kDetailKeys) {
    const std::string k(key);
    detail[k] = nlohmann::json(record.at(k));
  }
  merge_missing_keys(detail, std::move(extra_profile));
  merge_missing_keys(detail, std::move(mate_preferences));
  detail["matchmakerId"] = member.matchmaker_id ? nlohmann::json(*member.matchmaker_id) : nlohmann::json(nullptr);
  detail["_source"] = "detail";
  return detail;
}

}  // namespace corvalen
