// Who is logged in: the token cache and the stored login token, the token for the core's own cloud
// calls (SYNC_JWT_TOKEN overrides it), the claims read from the token, and `VerifiedIdentity`, the
// account id and role that the cloud confirmed at login (or that a valid endorsement restored).
// The permission gates that commands call read that record. The claims are never trusted for rights.
// Thread-safe: the token cache and the identity each have a mutex, held only to copy or replace
// the value and never together.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace corvalen {

// The credential-store service of the account's secrets, and the login token's entry in it.
inline constexpr std::string_view kSystemCredentialService = "qvx_ai_match_system";
inline constexpr std::string_view kAuthTokenEntry = "auth_token";

struct VerifiedIdentity {
  std::optional<std::int64_t> matcher_db_id;
  std::string role;  // canonical: "admin" or "staff" (an endorsed role as it was stored)
};

// SYNC_JWT_TOKEN when set and non-empty, else the stored token, else "". Never fails.
std::string current_jwt_token();
// The token from the cache, else from the credential store (then cached); UNKNOWN_ERROR
// "未登录：找不到认证凭据" when none is stored, or the store's failure.
AppResult<std::string> read_auth_token();
// The token's payload as JSON (the signature is not checked); UNKNOWN_ERROR on a malformed token.
AppResult<nlohmann::json> decode_jwt_claims(std::string_view token);
// The integer claim matcherDbId (else matcher_db_id) of decoded claims, when there is one.
std::optional<std::int64_t> account_id_claim(const nlohmann::json& claims);
// The verified account id, else the stored token's claim; the read or decode failure otherwise.
AppResult<std::int64_t> current_matcher_db_id();
// The claim "id" (else "sub") of the stored token; none when there is no usable one.
std::optional<std::string> current_user_id();

// The token cache and the identity record, as set_auth_token and logout change them.
void cache_auth_token(std::string token);
void set_verified_identity(VerifiedIdentity identity);
std::optional<VerifiedIdentity> verified_identity();

// ---- roles and gates --------------------------------------------------------------------------

// The role text the cloud confirmed; FORBIDDEN "角色未经过云端校验，请重新登录" before login.
AppResult<std::string> current_verified_role();
// Whether a verified role text is the staff role: "staff" with ASCII case ignored. Staff reads and
// writes of members cover only the account's own clients.
bool is_staff_role(std::string_view role);
// Whether a verified role text is the administrator role: "admin" with ASCII case ignored. The
// work-order gates and list treat every other role as staff.
bool is_admin_role(std::string_view role);
// Success for an administrator role text; the permission failure naming `operation` for staff.
AppResult<void> require_admin_role(std::string_view role, std::string_view operation);
// require_admin_role on the verified role.
AppResult<void> require_admin(std::string_view operation);
// Administrators, and an account acting on its own id.
AppResult<void> require_admin_or_self(std::int64_t target_account, std::string_view operation);
// Success when `account_id` is the account the cloud verified at this login (any role); else the
// text "只能为当前登录的账号{action}（matchmakerId={}，当前账号={}）", the current account "未登录"
// before login. For the sync steps that act as the account on the relay, whatever id the page sends.
std::expected<void, std::string> require_own_account(std::int64_t account_id, std::string_view action);
// Empties the token cache and the identity, then deletes the role endorsement. Never fails.
void clear_identity_cache();

// ---- verification with the cloud --------------------------------------------------------------

// What GET {cloud}/api/user/identity said of a token.
struct CloudRoleCheck {
  enum class Outcome { Role, Rejected, Unreachable } outcome;
  std::string role_text;  // the cloud's role text (Outcome::Role)
  std::string reason;     // the reason text (Rejected, Unreachable)
};
CloudRoleCheck verify_role_with_cloud(std::string_view token);

// ---- role endorsement -------------------------------------------------------------------------

// The longest time an endorsement stays valid.
inline constexpr std::uint64_t kEndorsementMaxAgeSeconds = 604800;

// Stores an endorsement of `role` for `token` stamped with the current time. Failures are logged.
void save_role_endorsement(std::string_view token, std::string_view role);
// The endorsed role for exactly this token when it is at most seven days old; none otherwise.
std::optional<std::string> restore_role_from_endorsement(std::string_view token);
// The same against a given current time (seconds since the epoch).
std::optional<std::string> restore_role_from_endorsement(std::string_view token, std::uint64_t now_seconds);

}  // namespace corvalen
