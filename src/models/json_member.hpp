// The one lookup of a member of a JSON object, for the readers of the page's objects and the
// peers' payloads that take a member of any kind (models/json_reader's typed readers use it too).
// Pure.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen::models {

// The member `key` of `value`; none when `value` is not an object or has no such member.
inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace corvalen::models
