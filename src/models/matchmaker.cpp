/*
 * Turns role texts into the two roles and builds the labels and placeholder names made from them.
 * The display and known-name checks rebuild the placeholder and compare it with the trimmed name,
 * so rows stored under another format would count as real names.
 */
#include "models/matchmaker.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvalen::models {

AppResult<Role> parse_role(std::string_view text) {
  if (text::ascii_iequals(text, "test") || text::ascii_iequals(text, "admin")) return Role::Admin;
  if (text::ascii_iequals(text, "staff")) return Role::Staff;
  return fail(AppError::unknown(fmt::format("无效的角色: {}", text)));
}

std::string_view canonical_role(Role role) { return role == Role::Admin ? "admin" : "staff"; }

std::string_view matchmaker_role_label(Role role) { return role == Role::Admin ? kRoleAdmin : kRoleMatchmaker; }

std::string default_matchmaker_name(Role role, std::int64_t id) {
  return fmt::format("{}_{}", matchmaker_role_label(role), id);
}

std::string matchmaker_display_name(std::string_view name, std::string_view role_text, std::int64_t id) {
  const Role role = role_text == kRoleAdmin ? Role::Admin : Role::Staff;
  const std::string_view trimmed = text::trim(name);
  // For role text "管理员" and id 1, a blank name and " 管理员_1 " both give "管理员", while "管理员_2" counts
  // as a name because the id differs.
  if (trimmed.empty() || trimmed == default_matchmaker_name(role, id)) return std::string(matchmaker_role_label(role));
  return std::string(name);
}

bool is_known_matchmaker_name(std::string_view name, std::int64_t id) {
  const std::string_view trimmed = text::trim(name);
  return !trimmed.empty() && trimmed != default_matchmaker_name(Role::Admin, id) &&
         trimmed != default_matchmaker_name(Role::Staff, id);
}

}  // namespace corvalen::models
