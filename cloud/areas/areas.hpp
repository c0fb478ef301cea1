// The stand-in's HTTP areas, one file each under cloud/areas/, and the few checks they share.
// Each add_*_routes function registers its paths on the router; main.cpp calls them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "router.hpp"

namespace cloud {

void add_identity_routes(Router& router);         // /api/user/identity
void add_device_routes(Router& router);           // /api/v1/auth/register-device, /api/v1/auth/devices
void add_salt_routes(Router& router);             // /api/v1/auth/db-salt
void add_tenant_feature_routes(Router& router);   // /api/v1/tenant-features/...
void add_escrow_routes(Router& router);           // /api/escrow/public-key, /api/v1/escrow/master-key...
void add_invitation_routes(Router& router);       // /api/v1/matchmaker-invitations[/{token}[/verify|/accept]], /api/v1/auth/wechat-qr/invitation
void add_security_event_routes(Router& router);   // /api/v1/security/events
void add_backup_escrow_routes(Router& router);     // /api/escrow/escrow, /api/escrow/recover
void add_matchmaker_identity_routes(Router& router);  // /api/v1/matchmakers/{id}/identity and /status
void add_login_routes(Router& router);             // /api/v1/auth/verification-code, verify, wechat-qr, refresh
void add_profile_routes(Router& router);           // /api/user/profile, /api/user-credits, /api/user/update-meta, /api/v1/feedback
void add_notification_routes(Router& router);      // /api/v1/notifications, its read mark and its stream
void add_object_store_routes(Router& router);      // /api/oss/sts-token, and objects on "{bucket}.{region}.{domain}"
void add_sync_relay_routes(Router& router);        // /api/sync/public-keys, /api/sync/events, /api/sync/events/batch

// STS credentials of `account` for one new object key "{prefix}/{account}/{uuid}/{filename}",
// valid for `ttl_seconds` (negative: already expired); the JSON the sts-token path answers.
std::expected<nlohmann::ordered_json, std::string> issue_sts_credentials(CloudState& state, const Account& account,
                                                                        std::string_view prefix,
                                                                        std::string_view filename,
                                                                        std::int64_t ttl_seconds);
// A stored object as {"bucket","objectKey","accountId","size","contentType","acl","contentBase64"}.
std::expected<nlohmann::ordered_json, std::string> describe_object(CloudState& state, const std::string& object_key);

// Whether the service treats a role text as the tenant's administrator ("admin" or "test", any case).
bool is_admin_role(std::string_view role);

// Where a request's device stands with its account.
enum class DeviceStanding { Registered, Missing, Unregistered, Revoked };
// Looks the device up and, when registered, stamps its last-seen time.
DeviceStanding device_standing(CloudState& state, std::int64_t account_id, const std::optional<std::string>& device_id);
// Whether the account already has as many active devices as its tenant allows.
bool device_limit_reached(CloudState& state, const Account& account);

}  // namespace cloud
