// The role endorsement's place in the credential store: the entry "rbac_role_endorsement" of the
// service "qvx_ai_match_system", holding the endorsement's JSON text. None of the three fails
// towards its caller; store failures are logged (deletion of a missing entry only at debug level).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvalen {

inline constexpr std::string_view kRoleEndorsementEntry = "rbac_role_endorsement";

// The stored text; none when the entry is missing or the store cannot answer.
std::optional<std::string> load_role_endorsement();
void store_role_endorsement(std::string_view json_text);
void delete_role_endorsement();

}  // namespace corvalen
