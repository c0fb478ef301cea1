/*
 * Hands out Lamport values from the database, posts encrypted envelopes with retries, and notes
 * uploaded ids in a table. These parts do not call one another, so the caller sets their order; a
 * successful upload_encrypted_event writes nothing to the database by itself. Within an upload
 * each attempt ends as a success, a final refusal or a reason to try again.
 */
#include "sync/event_upload.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/http.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_upload";
constexpr std::size_t kErrorBodyChars = 300;

// "HTTP 503 Service Unavailable", followed by " — " and the start of the trimmed body when there is one.
std::string http_failure_message(long status, std::string_view body) {
  // The trimmed view points into this string, so the string must live until the message is built.
  // Trimming comes before the cut, so the 300 characters are not spent on leading white space.
  std::string text = text::lossy_utf8(body);
  std::string_view trimmed = text::trim(text);
  std::string message = "HTTP " + http::status_text(status);
  if (!trimmed.empty()) message += " — " + std::string(text::first_chars(trimmed, kErrorBodyChars));
  return message;
}

}  // namespace

// Insert and increment are one statement, so there is no gap between reading the old value and
// writing the new one. Without a row the result is 1; a row holding 41 becomes 42, and 42 is
// returned. ON CONFLICT needs matchmaker_id to be unique in the table.
std::expected<std::int64_t, std::string> increment_lamport_clock(db::Connection& conn, std::int64_t account_id) {
  auto value = conn.query_int(
      "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at)\n"
      "         VALUES (?, 1, CURRENT_TIMESTAMP)\n"
      "         ON CONFLICT(matchmaker_id) DO UPDATE SET\n"
      "             lamport_clock = lamport_clock + 1,\n"
      "             last_sync_at = CURRENT_TIMESTAMP\n"
      "         RETURNING lamport_clock",
      account_id);
  if (!value) return std::unexpected("Failed to increment Lamport clock: " + value.error());
  if (!*value) return std::unexpected(std::string("Failed to increment Lamport clock: no rows returned"));
  return **value;
}

std::string encrypted_event_upload_body(std::string_view event_id, std::int64_t sender_id, std::int64_t receiver_id,
                                        crypto::ByteView blob, crypto::ByteView signature) {
  // nlohmann::json keeps its members in name order, the order the relay's body lists them.
  nlohmann::json body = {{"encrypted_payload", crypto::hex_encode(blob)},
                         {"event_id", event_id},
                         {"receiver_id", receiver_id},
                         {"sender_id", sender_id},
                         {"signature", crypto::hex_encode(signature)}};
  // dump() throws on text that is not valid UTF-8, so event_id must be valid.
  return body.dump();
}

std::expected<void, UploadError> upload_encrypted_event(std::string_view event_id, std::int64_t sender_id,
                                                        std::int64_t receiver_id, crypto::ByteView blob,
                                                        crypto::ByteView signature, std::uint32_t max_attempts) {
  using Kind = UploadError::Kind;
  // Zero is raised to 1 because the loop ends on n == attempts and n starts at 1.
  const std::uint32_t attempts = std::max<std::uint32_t>(max_attempts, 1);
  // Each attempt sends the same body with the same event id. If an earlier attempt was stored but
  // its reply was lost, the repeat can meet a 409, which is why that counts as success.
  const std::string body = encrypted_event_upload_body(event_id, sender_id, receiver_id, blob, signature);
  for (std::uint32_t n = 1;; ++n) {
    UploadError failure{Kind::NetworkError, {}};
    auto reply = send_relay_request("POST", "/api/sync/events", body);
    if (!reply) {
      failure.message = "Network error: " + reply.error().message;
    } else {
      long status = reply->status;
      if (reply->ok()) return {};
      if (status == 409) {
        log::info(kTarget, "[Sync] Event {} already exists on server (409 Conflict)", event_id);
        return {};
      }
      failure = {Kind::ServerError, http_failure_message(status, reply->body)};
      // These are 4xx codes too, so they must be tested before the general 4xx branch, which would
      // end the upload.
      if (status == 401 || status == 408 || status == 429) {
        log::warn(kTarget, "[Sync] HTTP {} 是可恢复的失败，按服务端错误重试 event {}: {}", status, event_id,
                  failure.message);
      } else if (status == 403 && cloud_error_code(reply->body) == "ACCOUNT_DISABLED") {
        // A 403 with any other code goes on to the next branch and ends as ClientError.
        log::warn(kTarget, "[Sync] 账号已停用（403 ACCOUNT_DISABLED），暂停投递 event {}: {}", event_id, failure.message);
        return std::unexpected(UploadError{Kind::AccountDisabled, std::move(failure.message)});
      } else if (status >= 400 && status < 500) {
        log::error(kTarget, "[Sync] Client error uploading event {}: {}", event_id, failure.message);
        return std::unexpected(UploadError{Kind::ClientError, std::move(failure.message)});
      }
    }
    // Tested before the wait, so the last failure is returned without a pause.
    if (n == attempts) {
      failure.message = fmt::format("Failed to upload event {} after {} retries: {}", event_id, attempts,
                                    failure.message);
      return std::unexpected(std::move(failure));
    }
    // For n = 1, 2, 3 the wait is 1, 2 and 4 s. The cap of 30 keeps the shift within the 64-bit
    // value however many attempts are allowed.
    std::uint64_t wait = std::uint64_t{1} << std::min<std::uint32_t>(n - 1, 30);
    log::warn(kTarget, "[Sync] Upload attempt {}/{} failed for event {}: {}. Retrying in {}s...", n, attempts,
              event_id, failure.message, wait);
    if (!runtime::pause(std::chrono::seconds(wait))) {  // the account's work is being stopped
      // Names the attempts made, not the number allowed: a stop during the second wait of five
      // attempts says 2.
      failure.message = fmt::format("Failed to upload event {} after {} retries: {}", event_id, n, failure.message);
      return std::unexpected(std::move(failure));
    }
  }
}

// A repeated id is a success as well, so this step can be run again after an upload that ended in
// 409.
std::expected<void, std::string> record_uploaded_event(db::Connection& conn, std::string_view event_id) {
  auto r = conn.execute(
      "INSERT INTO sync_uploaded_events (event_id, uploaded_at) VALUES (?, datetime('now'))\n"
      "         ON CONFLICT(event_id) DO NOTHING",
      event_id);
  if (!r) return std::unexpected("Failed to track uploaded event: " + r.error());
  return {};
}

}  // namespace corvalen::sync
