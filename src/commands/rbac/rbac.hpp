// The login-state commands: set_auth_token (the cloud confirms the token's role, or a valid local
// endorsement stands in while the cloud is unreachable) and invalidate_role_cache (logout).
// Safe from any thread; no lock is held while the cloud is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/catalogue.hpp"
#include "error.hpp"

namespace corvalen {

// Verifies `token` with the cloud and records it with the confirmed role and `matcher_db_id`.
// FORBIDDEN when the cloud refuses it, when it cannot be verified and no endorsement covers it, or
// when the token's own account claim names another account than `matcher_db_id`.
AppResult<void> set_auth_token(const std::string& token, const std::optional<std::string>& claimed_role,
                               std::optional<std::int64_t> matcher_db_id);

void register_rbac_commands(Catalogue& catalogue);

}  // namespace corvalen
