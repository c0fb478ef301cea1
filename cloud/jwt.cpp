/*
 * Builds and checks HMAC-SHA256 tokens of three base64url segments joined by dots. Both directions
 * compute the signature over the encoded text itself, so checking never depends on how JSON is
 * serialized. The checker goes through form, signature, claims and expiry in that order, and the
 * first failure decides the error kind.
 */
#include "jwt.hpp"

#include <nlohmann/json.hpp>

#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace crypto = corvalen::crypto;

namespace {

std::string signature_of(std::string_view secret, std::string_view signing_input) {
  auto mac = crypto::hmac_sha256(crypto::as_bytes(secret), crypto::as_bytes(signing_input));
  return crypto::base64url_encode(mac);
}

}  // namespace

std::string sign_token(std::string_view secret, const Account& account, std::int64_t ttl_seconds) {
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json payload = {
      {"id", account.user_id},       {"sub", account.user_id}, {"matcherDbId", account.id},
      {"tenantId", account.tenant_id}, {"role", account.role},   {"name", account.name},
      {"exp", now_seconds() + ttl_seconds},
  };
  std::string input = crypto::base64url_encode(crypto::as_bytes(header.dump())) + "." +
                      crypto::base64url_encode(crypto::as_bytes(payload.dump()));
  return input + "." + signature_of(secret, input);
}

std::expected<TokenClaims, TokenError> verify_token(std::string_view secret, std::string_view token,
                                                    std::int64_t now) {
  // Exactly two dots pass: in a.b.c first is 1 and last is 3, and the next dot after first must be
  // last.
  auto first = token.find('.');
  auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last || token.find('.', first + 1) != last)
    return std::unexpected(TokenError{TokenError::Kind::Malformed, "not three segments"});
  std::string_view input = token.substr(0, last);
  std::string expected_sig = signature_of(secret, input);
  if (!crypto::constant_time_equal(crypto::as_bytes(expected_sig), crypto::as_bytes(token.substr(last + 1))))
    return std::unexpected(TokenError{TokenError::Kind::BadSignature, "signature mismatch"});

  // The payload is decoded only once the signature matches. The header is signed too, but its alg
  // is not read: HMAC-SHA256 applies whatever it says.
  auto payload_bytes = crypto::base64url_decode(token.substr(first + 1, last - first - 1));
  if (!payload_bytes) return std::unexpected(TokenError{TokenError::Kind::Malformed, payload_bytes.error()});
  auto claims = corvalen::json_text::parse_or_discarded(crypto::as_string(*payload_bytes));
  // A missing claim reads as null through operator[], so it fails the integer test like one of the
  // wrong type.
  if (!claims.is_object() || !claims["matcherDbId"].is_number_integer() || !claims["exp"].is_number_integer())
    return std::unexpected(TokenError{TokenError::Kind::Malformed, "claims incomplete"});
  TokenClaims out{claims["matcherDbId"].get<std::int64_t>(), claims["exp"].get<std::int64_t>()};
  // With exp 1000 the token holds at now 999 and is expired at 1000.
  if (out.exp <= now) return std::unexpected(TokenError{TokenError::Kind::Expired, "token expired"});
  return out;
}

}  // namespace cloud
