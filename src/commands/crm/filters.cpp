/*
 * Cuts a member input down to two fixed-shape JSON objects: both public builders are a single call
 * to copy_keys, and the key list each one passes decides which keys come out.
 */
#include "commands/crm/filters.hpp"

#include <span>

#include "models/json_member.hpp"
#include "models/member_fields.hpp"

namespace corvalen {

namespace {

nlohmann::json copy_keys(const nlohmann::json& input, std::span<const std::string_view> keys) {
  // Starting as an object makes an empty key list give {} instead of null.
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view key : keys) {
    const nlohmann::json* value = models::json_member(input, key);
    out[std::string(key)] = value ? *value : nlohmann::json();  // null when the input has no such key
  }
  return out;
}

}  // namespace

nlohmann::json build_extra_profile(const nlohmann::json& input) { return copy_keys(input, models::extra_profile_keys()); }

nlohmann::json build_mate_preferences(const nlohmann::json& input) { return copy_keys(input, models::mate_preference_keys()); }

}  // namespace corvalen
