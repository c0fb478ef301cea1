// Fetching the account's cloud salt from GET {base}/api/v1/auth/db-salt: the command
// fetch_cloud_salt (the page's base address and token; reports revocation and device problems,
// records audit and security events) and refresh_cloud_salt (the core's own quiet repair). A good
// reply enters the process cache and the disk copy through store_cloud_salt, and its tenant switch
// the device cache. Runs on worker threads; no lock is held while a request is outstanding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/salt.hpp"
#include "error.hpp"
#include "utils/http_client.hpp"

namespace corvalen {

// The success body of the salt endpoint.
struct SaltResponse {
  std::string salt;        // hex digits
  std::string expires_at;  // RFC 3339 with offset
  std::optional<bool> revoked;
  // present when the reply carries tenant features: their sensitive_plaintext_v2 (false if missing)
  std::optional<bool> sensitive_plaintext_v2;
};
std::expected<SaltResponse, std::string> parse_salt_response(std::string_view body);

// Checks the reply's salt and expiry, replaces the process cache, and (with a folder) writes the
// disk copy for the bound account, ignoring a failed write.
AppResult<std::pair<crypto::Key32, SaltClock::time_point>> store_cloud_salt(
    const SaltResponse& reply, const std::optional<std::filesystem::path>& folder);

// The salt request: trailing "/" removed from the base, bearer token, 10 s, device header if known.
http::Request fetch_db_salt_request(std::string_view base_url, std::string_view token,
                                    const std::optional<std::string>& device_id);

// The command's body: the salt status, or an HTTP, CRYPTO or UNKNOWN error.
AppResult<CloudSaltStatus> fetch_cloud_salt(const SharedPool& shared, const std::string& api_base_url,
                                            const std::string& auth_token);

// Re-fetches with cloud_base_url and current_jwt_token; true when a salt was stored. Never fails.
bool refresh_cloud_salt(const db::PoolHandle& pool);

// fetch_cloud_salt.
void register_salt_fetch_commands(Catalogue& catalogue);

}  // namespace corvalen
