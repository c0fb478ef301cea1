#include "commands/crm/filters.hpp"

#include <span>

namespace corvalen {

namespace {

nlohmann::json copy_keys(const nlohmann::json& input, std::span<const std::string_view> keys) {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view key : keys) {
    nlohmann::json value;  // null when the input has no such key
    if (input.is_object()) {
      if (auto it = input.find(key); it != input.end()) value = *it;
    }
    out[std::string(key)] = std::move(value);
  }
  return out;
}

}  // namespace

nlohmann::json build_extra_profile(const nlohmann::json& input) { return copy_keys(input, kExtraProfileKeys); }

nlohmann::json build_mate_preferences(const nlohmann::json& input) { return copy_keys(input, kMatePreferenceKeys); }

}  // namespace corvalen
