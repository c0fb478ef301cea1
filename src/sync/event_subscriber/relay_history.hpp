// The relay's history form: every envelope addressed to an account, processed ones included
// (GET /api/sync/events?matcherDbId=…&all=true, 500 a page, pages 1 to 200), read page by page and
// handed back whole once the last page has arrived. The cold-boot pull of a staff account fills an
// empty database with it; the first pull round after a backup was put in place takes it again
// (pull_round), since the relay marked processed what the replaced database had applied.
// Blocking; thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/envelope.hpp"

namespace corvalen::sync {

// Envelopes per history page ("limit"), and the last page asked for.
inline constexpr std::size_t kColdBootPageSize = 500;
inline constexpr std::size_t kColdBootMaxPages = 200;

// One page of the history reply: {"success", "events", "has_more"} (has_more false when absent,
// other members ignored), or the array [success, events, has_more]. Every envelope needs its six
// members. The failure is the reader's message (malformed JSON, a missing or mistyped member).
struct SyncEventsResponse {
  bool success = false;
  std::vector<EncryptedSyncEvent> events;
  bool has_more = false;
};
std::expected<SyncEventsResponse, std::string> read_sync_events_response(std::string_view text);

// The account's whole history in relay order, asked for with the shared client and the login
// token; `log_tag` heads the debug line of each page ("ColdBootSync"). Any failure discards what
// earlier pages brought: "Network error: {}", "Cloud API error {}: {}", "Failed to read response
// body: {}", "Failed to parse response: {}", "Cloud API returned success=false", and after page 200
// still "has_more" "冷启动同步分页超过 200 页仍未取完，请稍后重试或联系管理员".
std::expected<std::vector<EncryptedSyncEvent>, std::string> fetch_relay_history(std::int64_t account_id,
                                                                                std::string_view log_tag);

}  // namespace corvalen::sync
