// The reading of the cloud's answer to the role check of a login token, apart from the request
// (verify_role_with_cloud sends it, then reads the answer through this). Pure function; thread-safe.
#pragma once

#include <string_view>

#include "domain/identity.hpp"

namespace corvalen {

// What a reply of that endpoint says: the role of a 200 with a non-empty text "role", Rejected for
// a 200 without one and for 401 and 403, Unreachable for a body that is not JSON and any other status.
CloudRoleCheck read_role_check_reply(long status, std::string_view body);

}  // namespace corvalen
