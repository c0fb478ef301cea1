/*
 * Reads accounts' public keys from the relay's directory and publishes the own pair. Reading runs
 * from fetch_public_keys to read_public_keys_body, which checks the JSON and decodes the hex; the
 * receiver variants wrap that call and turn its typed error into plain text. Publishing builds one
 * body and posts it until it is accepted, refused for good, out of attempts or stopped.
 */
#include "sync/key_directory.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/http.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::key_directory";
constexpr std::uint32_t kUploadAttempts = 3;

// Builds every failure but the 404, so NotRegistered is set in one place and means just that
// answer.
PublicKeyFetchError failed(std::string message) {
  return PublicKeyFetchError{PublicKeyFetchError::Kind::Failed, std::move(message)};
}

}  // namespace

// Depends on the identity key alone, so a new ephemeral key leaves the fingerprint unchanged.
std::string key_fingerprint(crypto::ByteView identity_public_key) {
  return crypto::hex_encode(crypto::sha256(identity_public_key));
}

std::expected<PublicKeySet, PublicKeyFetchError> fetch_public_keys(std::int64_t matchmaker_id) {
  auto reply = send_relay_request("GET", fmt::format("/api/sync/public-keys/{}", matchmaker_id));
  if (!reply) return std::unexpected(failed("Failed to fetch public keys: " + reply.error().message));
  // Must come before the ok() test, which would file a 404 as Failed and hide it from
  // not_registered().
  if (reply->status == 404) return std::unexpected(PublicKeyFetchError{PublicKeyFetchError::Kind::NotRegistered, {}});
  if (!reply->ok()) return std::unexpected(failed("Failed to fetch public keys: HTTP " + http::status_text(reply->status)));

  return read_public_keys_body(reply->body);
}

std::expected<PublicKeySet, PublicKeyFetchError> read_public_keys_body(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return std::unexpected(failed("Failed to parse response: " + parsed.error().message));
  nlohmann::json body = std::move(*parsed);
  // Returns a pointer into body, so body must stay in place and unchanged while the results are in
  // use. A body that is no object, an absent member and a member that is no string all give null,
  // so the "Missing" texts below cover all three cases.
  auto text_member = [&](const char* key) -> const nlohmann::json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* identity = text_member("identity_public_key");
  if (!identity) return std::unexpected(failed("Missing identity_public_key"));
  const auto* ephemeral = text_member("ephemeral_public_key");
  if (!ephemeral) return std::unexpected(failed("Missing ephemeral_public_key"));
  // The one optional member: null is no failure here and becomes an empty string in the result.
  // The text is not parsed as a time.
  const auto* created = text_member("ephemeral_key_created_at");

  auto identity_bytes = crypto::hex_decode(identity->get_ref<const std::string&>());
  if (!identity_bytes) return std::unexpected(failed("Failed to decode identity key: " + identity_bytes.error()));
  auto ephemeral_bytes = crypto::hex_decode(ephemeral->get_ref<const std::string&>());
  if (!ephemeral_bytes) return std::unexpected(failed("Failed to decode ephemeral key: " + ephemeral_bytes.error()));
  return PublicKeySet{std::move(*identity_bytes), std::move(*ephemeral_bytes),
                      created ? created->get<std::string>() : std::string()};
}

std::string receiver_public_keys_missing_text(std::int64_t receiver_id) {
  return fmt::format("{}: 收件人 {} 尚未注册公钥（HTTP 404）", kReceiverPublicKeysMissing, receiver_id);
}

std::expected<PublicKeySet, std::string> fetch_receiver_public_keys(std::int64_t receiver_id) {
  auto keys = fetch_public_keys(receiver_id);
  if (keys) return std::move(*keys);
  // The error kind is lost at this point. From here on the tag at the head of the text is what
  // tells an unregistered receiver from other failures.
  if (keys.error().not_registered()) return std::unexpected(receiver_public_keys_missing_text(receiver_id));
  return std::unexpected(std::move(keys.error().message));
}

std::expected<std::pair<crypto::Bytes, crypto::Bytes>, std::string> fetch_receiver_keys_task(
    std::int64_t matchmaker_id) {
  auto keys = fetch_receiver_public_keys(matchmaker_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Identity key first, ephemeral key second. Both halves have the same type, so the compiler
  // would not notice a swap.
  return std::pair{std::move(keys->identity_public_key), std::move(keys->ephemeral_public_key)};
}

// The fingerprint is computed from the same identity key that is sent, so the two cannot disagree.
// The two key parameters share a type, so callers must keep their order.
std::string public_keys_upload_body(crypto::ByteView identity_public_key, crypto::ByteView ephemeral_public_key,
                                    std::int64_t matchmaker_id) {
  // nlohmann::json keeps its members sorted by name, which is the order the directory expects.
  nlohmann::json body = {{"ephemeral_public_key", crypto::hex_encode(ephemeral_public_key)},
                         {"identity_public_key", crypto::hex_encode(identity_public_key)},
                         {"key_fingerprint", key_fingerprint(identity_public_key)},
                         {"matchmaker_id", matchmaker_id}};
  return body.dump();
}

std::expected<void, std::string> upload_public_keys(crypto::ByteView identity_public_key,
                                                    crypto::ByteView ephemeral_public_key,
                                                    std::int64_t matchmaker_id) {
  const std::string body = public_keys_upload_body(identity_public_key, ephemeral_public_key, matchmaker_id);
  // Holds the latest failure only; each failed attempt overwrites it.
  std::string last_error;
  for (std::uint32_t n = 0; n < kUploadAttempts; ++n) {
    auto reply = send_relay_request("POST", "/api/sync/public-keys", body);
    if (!reply) {
      last_error = "Network error: " + reply.error().message;
    } else if (reply->ok()) {
      log::info(kTarget, "[Sync] Public keys uploaded for matchmaker {}", matchmaker_id);
      return {};
    } else {
      last_error = "HTTP " + http::status_text(reply->status);
      // Every 4xx ends the upload here, 401, 408 and 429 included, whereas upload_encrypted_event
      // retries those three.
      if (reply->status >= 400 && reply->status < 500)
        return std::unexpected("Failed to upload public keys: " + last_error);
    }
    // Leaves before the wait, so no pause follows the last attempt.
    if (n + 1 == kUploadAttempts) break;
    // n counts from 0 here, so the waits are 1 s after the first attempt and 2 s after the second.
    std::uint64_t wait = std::uint64_t{1} << n;
    log::warn(kTarget, "[Sync] Key upload attempt {}/{} failed: {}. Retrying in {}s...", n + 1, kUploadAttempts,
              last_error, wait);
    // A stopped pause leaves by the same exit as the last attempt, with the error of the attempt
    // just made.
    if (!runtime::pause(std::chrono::seconds(wait))) break;  // the account's work is being stopped
  }
  return std::unexpected(fmt::format("Failed to upload public keys after {} retries: {}", kUploadAttempts, last_error));
}

}  // namespace corvalen::sync
