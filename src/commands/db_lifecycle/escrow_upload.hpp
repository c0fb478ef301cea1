// The cloud's escrow copy of the master key: the key (as 64 hex characters) encrypted under the
// cloud's RSA public key, uploaded with its SHA-256 digest, the key's fingerprint, the device id and
// the account id. Runs in the background after every login; nothing is recorded locally.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "db_pool/db_pool.hpp"
#include "utils/crypto.hpp"

namespace corvalen {

// GET {base}/api/escrow/public-key, then POST {base}/api/v1/escrow/master-key (retried three
// times, after 2, 4 and 8 s, while the cloud answers 403 "Device verification failed").
std::expected<void, std::string> upload_master_key_to_escrow(const std::string& base_url, const std::string& token,
                                                             const std::string& device_id, const crypto::Key32& key,
                                                             std::int64_t account_id);

// The background task started by the login; every failure is logged, none reaches the page.
void escrow_upload_after_login(db::PoolHandle pool, std::int64_t account_id);

}  // namespace corvalen
