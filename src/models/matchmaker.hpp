// Matchmaker vocabulary shared by the identity gates, the lifecycle repairs and the team commands:
// the two roles with their texts and labels, statuses and placeholder names. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvalen::models {

enum class Role { Admin, Staff };

// "admin" and "test" give Admin, "staff" Staff (ASCII case ignored); else UNKNOWN_ERROR "无效的角色: {}".
AppResult<Role> parse_role(std::string_view text);
std::string_view canonical_role(Role role);  // "admin" / "staff"

inline constexpr std::string_view kRoleAdmin = "管理员";
inline constexpr std::string_view kRoleMatchmaker = "红娘";
inline constexpr std::string_view kStatusActive = "在职";
inline constexpr std::string_view kStatusLeft = "已离职";
inline constexpr std::string_view kStatusInactive = "未激活";

// The role text of matchmakers.role: "管理员" for Admin, "红娘" for Staff.
std::string_view matchmaker_role_label(Role role);
// The placeholder name of a row whose matchmaker's name is not known yet: the role's label, "_"
// and the id in decimal ("管理员_12", "红娘_-5").
std::string default_matchmaker_name(Role role, std::int64_t id);
// The name shown for the matchmaker row (name, role text of matchmakers.role, id): its name, or
// the role's label ("管理员", else "红娘") while the row is blank or still carries its placeholder
// name. A staff device knows its administrator only as the placeholder row made at its first
// login: "管理员" names that person, "管理员_1" names nobody the user knows.
std::string matchmaker_display_name(std::string_view name, std::string_view role_text, std::int64_t id);
// Whether the row's name names the person: neither blank nor the placeholder of the account under
// either role.
bool is_known_matchmaker_name(std::string_view name, std::int64_t id);

}  // namespace corvalen::models
