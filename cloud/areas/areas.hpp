// The stand-in's HTTP areas, one file each under cloud/areas/, and the few checks they share.
// Each add_*_routes function registers its paths on the router; main.cpp calls them all.
#pragma once

#include <cstdint>
#include <filesystem>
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
void add_login_routes(Router& router);             // /api/v1/auth/verification-code, verify, wechat-qr, refresh,
                                                   // /api/v1/notifications/sse/scene/{scene}
void add_binding_routes(Router& router);           // /api/v1/auth/bind-{phone,email,wechat}, unbind-{phone,email}
void add_profile_routes(Router& router);           // /api/user/profile, /api/user-credits, /api/user/update-meta, /api/v1/feedback
void add_notification_routes(Router& router);      // /api/v1/notifications, its read mark and its stream
void add_object_store_routes(Router& router);      // /api/oss/sts-token, and objects on "{bucket}.{region}.{domain}"
void add_sync_relay_routes(Router& router);        // /api/sync/public-keys, /api/sync/events, /api/sync/events/batch
void add_app_version_routes(Router& router);       // /api/v1/system/app-versions/check, update.json, packages/{version}
void add_telemetry_routes(Router& router);         // /api/v1/telemetry/errors and events, /api/v1/system/ping, crash_reports

// Publishes `file` as release `version`, signed with the stand-in's test update key; `alter`
// "signature" or "package" spoils one bit of the one or the other after signing (for tests).
std::expected<void, std::string> publish_release(CloudState& state, const std::filesystem::path& data_dir,
                                                 const std::string& version, const std::filesystem::path& file,
                                                 const std::string& notes, const std::string& alter);
// The minisign signature (Base64 of the signature file's text) of `package` under the test key.
std::expected<std::string, std::string> sign_package(std::string_view package, std::string_view trusted_comment);
// Every report received, oldest first: [{"account","kind" ("error", "event", "ping",
// "crash_report"),"body","at"}].
std::expected<nlohmann::ordered_json, std::string> telemetry_received(CloudState& state);

// STS credentials of `account` for one new object key "{prefix}/{account}/{uuid}/{filename}", or,
// with an empty `filename`, for every key under "{prefix}/{account}/" (naming a new key
// "{prefix}/{account}/{uuid}"), valid for `ttl_seconds` (negative: already expired); the JSON the
// sts-token path answers.
std::expected<nlohmann::ordered_json, std::string> issue_sts_credentials(CloudState& state, const Account& account,
                                                                        std::string_view prefix,
                                                                        std::string_view filename,
                                                                        std::int64_t ttl_seconds);
// A stored object as {"bucket","objectKey","accountId","size","contentType","acl","contentBase64"}.
std::expected<nlohmann::ordered_json, std::string> describe_object(CloudState& state, const std::string& object_key);

// Whether the service treats a role text as the tenant's administrator ("admin" or "test", any case).
bool is_admin_role(std::string_view role);

// Where a request's device stands with its account; Unknown when the lookup itself failed, which
// the routes answer as a server error (500 "INTERNAL"), never as a device to register.
enum class DeviceStanding { Registered, Missing, Unregistered, Revoked, Unknown };
// The answer of a route whose device lookup failed.
Reply device_lookup_failed();
// Looks the device up and, when registered, stamps its last-seen time.
DeviceStanding device_standing(CloudState& state, std::int64_t account_id, const std::optional<std::string>& device_id);
// Whether the account already has as many active devices as its tenant allows.
bool device_limit_reached(CloudState& state, const Account& account);

// Every feedback kept, oldest first, each with its screenshots (name, type, size, SHA-256 in hex).
std::expected<nlohmann::ordered_json, std::string> feedback_entries(CloudState& state);

}  // namespace cloud
