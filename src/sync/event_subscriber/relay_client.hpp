// The inbound side's conversation with the relay: pulling the account's pending envelopes page by
// page, reading each envelope of a reply, and marking settled envelopes processed in batches. Also
// the two small text rules the pull round shares with its callers: which failures mean that the
// network is unavailable, and the shortening of an error text for display. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/envelope.hpp"

namespace corvalen::sync {

// Envelopes per page, pages per round, event ids per acknowledgement request.
inline constexpr std::size_t kPullPageSize = 50;
inline constexpr std::size_t kPullMaxPages = 10;
inline constexpr std::size_t kAcknowledgeBatchSize = 1000;

// One element of the relay's "events" array: an object with "event_id", "sender_id", "receiver_id",
// "encrypted_payload", "signature" and "created_at" (all required, other members ignored; the ids
// integers within 64 bits), or an array of those six values in that order. The failure names the
// missing or mistyped member, or the wrong array length.
std::expected<EncryptedSyncEvent, std::string> read_encrypted_sync_event(const nlohmann::json& value);

// The text unchanged when it has at most 200 characters, else its first 200 followed by "…".
std::string truncate_with_ellipsis(std::string_view text);

// What one pull brought: the readable envelopes in relay order and the number of elements that
// did not read as an envelope.
struct PendingEvents {
  std::vector<EncryptedSyncEvent> events;
  std::uint64_t unreadable = 0;
  bool more_on_relay = false;  // the pull stopped at its last page while the relay said "hasMore"
};

// Why a pull failed: `offline` when the relay could not be reached at all (no answer, the transport
// failed), which the round treats as nothing to do and records as no outcome. Callers decide on
// `offline`, never on the message: the message is the text for the log and the last outcome.
struct PullError {
  bool offline = false;
  std::string message;
};

// One page of the pull as the relay's reply body reads: its readable envelopes in relay order, the
// number of elements that are no envelope (an element naming a member twice is one), whether the
// "events" array had any element, and the relay's "hasMore" (true only as a JSON true).
struct PulledPage {
  std::vector<EncryptedSyncEvent> events;
  std::uint64_t unreadable = 0;
  bool had_elements = false;
  bool has_more = false;
};

// The reply body of one page: "Failed to parse poll response: {}" when it is no JSON, "Missing
// events array in response" when it is not an object with an "events" array (never `offline`).
std::expected<PulledPage, PullError> read_pull_page(const std::string& body);

// GET /api/sync/events for `receiver_id`, unprocessed only, 50 per page, pages 1 to 10 while the
// relay says "hasMore". A failing first page is the round's failure: "Network error polling events:
// {}", "Server error polling events: HTTP {status and reason}", "Failed to parse poll response: {}",
// "Missing events array in response"; a failing later page keeps what the earlier pages brought.
std::expected<PendingEvents, PullError> fetch_pending_events(std::int64_t receiver_id);

// PATCH /api/sync/events/batch with {"event_ids": [...]}, 1000 ids per request in list order. A
// refused request is logged and the next one sent; a transport failure ends the sending. Nothing
// is reported back: envelopes left unmarked come back in a later pull.
void acknowledge_processed_events(std::string_view log_tag, const std::vector<std::string>& event_ids);

}  // namespace corvalen::sync
