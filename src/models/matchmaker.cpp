#include "models/matchmaker.hpp"

#include <fmt/format.h>

namespace corvalen::models {

std::string_view matchmaker_role_label(Role role) { return role == Role::Admin ? kRoleAdmin : kRoleMatchmaker; }

std::string default_matchmaker_name(Role role, std::int64_t id) {
  return fmt::format("{}_{}", matchmaker_role_label(role), id);
}

}  // namespace corvalen::models
