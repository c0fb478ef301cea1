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

}  // namespace corvalen::models
