// The stand-in's login tokens: compact JWTs signed with HS256 under the service's own secret.
// The payload carries "id" and "sub" (the user id), "matcherDbId", "tenantId", "role" and "exp".
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "state.hpp"

namespace cloud {

// A token for `account` that expires `ttl_seconds` from now (a negative value gives an expired one).
std::string sign_token(std::string_view secret, const Account& account, std::int64_t ttl_seconds);

struct TokenClaims {
  std::int64_t account_id = 0;
  std::int64_t exp = 0;
};

struct TokenError {
  enum class Kind { Malformed, BadSignature, Expired } kind;
  std::string detail;
};

// Checks form, signature (constant-time) and expiry; the claims when all hold.
std::expected<TokenClaims, TokenError> verify_token(std::string_view secret, std::string_view token,
                                                    std::int64_t now);

}  // namespace cloud
