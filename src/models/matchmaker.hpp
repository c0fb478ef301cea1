// Matchmaker vocabulary shared by the lifecycle repairs and the team commands: role labels,
// statuses and placeholder names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalen::models {

inline constexpr std::string_view kRoleAdmin = "管理员";
inline constexpr std::string_view kRoleMatchmaker = "红娘";
inline constexpr std::string_view kStatusActive = "在职";
inline constexpr std::string_view kStatusLeft = "已离职";
inline constexpr std::string_view kStatusInactive = "未激活";

// "管理员_{id}" for an administrator's row, "红娘_{id}" otherwise.
std::string default_matchmaker_name(bool is_admin, std::int64_t id);

}  // namespace corvalen::models
