#include "models/matchmaker.hpp"

#include <fmt/format.h>

namespace corvalen::models {

std::string default_matchmaker_name(bool is_admin, std::int64_t id) {
  return fmt::format("{}_{}", is_admin ? kRoleAdmin : kRoleMatchmaker, id);
}

}  // namespace corvalen::models
