// The client of the relay's public-key directory: reading an account's published identity and
// ephemeral public keys, and publishing the own pair. No cache: every call is one request (the
// upload up to three), so a freshly rotated key is seen by the next read. Nothing here touches the
// database or the credential store. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "utils/crypto.hpp"

namespace corvalen::sync {

// An account's published keys as the directory answered them. The lengths are not checked here
// (a well-formed entry holds 32 bytes each); that is the callers' business.
struct PublicKeySet {
  crypto::Bytes identity_public_key;
  crypto::Bytes ephemeral_public_key;
  // Exactly as the relay sent it (RFC 3339); empty when absent or not a text.
  std::string ephemeral_key_created_at;
};

// The failure of `fetch_public_keys`: the account has published no keys (HTTP 404), or anything
// else with its message.
struct PublicKeyFetchError {
  enum class Kind { NotRegistered, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // empty for NotRegistered

  bool not_registered() const { return kind == Kind::NotRegistered; }
};

// The tag that opens the text of a receiver without published keys; callers file such a failure by it.
inline constexpr std::string_view kReceiverPublicKeysMissing = "receiver_public_keys_missing";

// Lower-case hex of the SHA-256 of the identity public key (64 characters).
std::string key_fingerprint(crypto::ByteView identity_public_key);

// GET /api/sync/public-keys/{id}. Failures: "Failed to fetch public keys: {}" (transport),
// "Failed to fetch public keys: HTTP {}" (any non-2xx but 404), "Failed to parse response: {}",
// "Missing identity_public_key", "Missing ephemeral_public_key", "Failed to decode identity key: {}",
// "Failed to decode ephemeral key: {}".
std::expected<PublicKeySet, PublicKeyFetchError> fetch_public_keys(std::int64_t matchmaker_id);
// The 2xx body of that request, with the reading failures above.
std::expected<PublicKeySet, PublicKeyFetchError> read_public_keys_body(std::string_view body);

// `fetch_public_keys` for a receiver; a missing entry becomes
// "receiver_public_keys_missing: 收件人 {id} 尚未注册公钥（HTTP 404）", other texts pass unchanged.
std::expected<PublicKeySet, std::string> fetch_receiver_public_keys(std::int64_t receiver_id);

// The same without the creation time: (identity public key, ephemeral public key).
std::expected<std::pair<crypto::Bytes, crypto::Bytes>, std::string> fetch_receiver_keys_task(
    std::int64_t matchmaker_id);

// POST /api/sync/public-keys with {"ephemeral_public_key","identity_public_key","key_fingerprint",
// "matchmaker_id"}; at most three attempts, 1 s and 2 s apart, after a transport failure or a
// status that is neither 2xx nor 4xx. A 4xx ends at once: "Failed to upload public keys: HTTP {}";
// the third retryable failure: "Failed to upload public keys after 3 retries: {}".
std::expected<void, std::string> upload_public_keys(crypto::ByteView identity_public_key,
                                                    crypto::ByteView ephemeral_public_key,
                                                    std::int64_t matchmaker_id);

// The body of that upload, compact, members in name order (also what the tests compare).
std::string public_keys_upload_body(crypto::ByteView identity_public_key, crypto::ByteView ephemeral_public_key,
                                    std::int64_t matchmaker_id);

}  // namespace corvalen::sync
