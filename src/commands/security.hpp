// The page's credential commands (is_pepper_initialized and init_encryption_pepper over the
// keychain pepper of domain/pepper, save_secure_credential, get_secure_credential), and the
// start-up removal of deprecated credential-store entries. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "platform/credential_store.hpp"
#include "utils/crypto.hpp"

namespace corvalen {
class Catalogue;

inline constexpr std::string_view kAuthTokenEntry = "auth_token";

// Deletes the deprecated entries ("DASHSCOPE_API_KEY"); outcomes are logged at Debug only.
void cleanup_deprecated_credentials(platform::CredentialStore& store = platform::credential_store());

void register_security_commands(Catalogue& catalogue);

}  // namespace corvalen
