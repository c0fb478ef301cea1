// Tenants and accounts of the stand-in as the CLI manages them: creating an agency with its
// administrator and staff (each staff's parent is the administrator, each with a used invitation),
// changing the role text the service answers with, and revoking an account's salt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

struct TenantSpec {
  std::string admin;
  std::vector<std::string> staff;
  std::int64_t device_limit = 3;
  std::int64_t token_ttl_seconds = 7 * 24 * 3600;
  // The agency's "sensitive_plaintext_v2" switch: on, so that the contact values of a client cross
  // to the colleague's device in the plaintext form inside the sealed event (the old form carries
  // values sealed under the sender's device keys, which no other device can open).
  bool sensitive_plaintext_v2 = true;
};

// {"tenantId", "admin": {"matcherDbId", "userId", "name", "token"}, "staff": [...]}.
std::expected<nlohmann::ordered_json, std::string> create_tenant(CloudState& state, const TenantSpec& spec);

std::expected<void, std::string> set_account_role(CloudState& state, std::int64_t account_id, const std::string& role);
// "active", "disabled" or "banned"; anything but "active" is refused on every signed-in call.
std::expected<void, std::string> set_account_status(CloudState& state, std::int64_t account_id,
                                                   const std::string& status);
std::expected<void, std::string> revoke_salt(CloudState& state, std::int64_t account_id);
// The security events received, oldest first: [{"account_id", "event_type", "event_data", "received_at"}].
std::expected<nlohmann::ordered_json, std::string> security_events(CloudState& state);

}  // namespace cloud
