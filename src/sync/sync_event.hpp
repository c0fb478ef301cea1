// The plaintext sync event that one account passes to another: its record, the constructors, the
// compact JSON writer whose bytes are what gets sealed and measured, and the validating parser of
// a received plaintext. Pure functions over values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen::sync {

// The nine event-type texts, compared exactly.
inline constexpr std::array<std::string_view, 9> kSyncEventTypes = {
    "member_created",     "member_updated",    "member_deleted",
    "key_rotation",       "activity_log_created", "member_transferred",
    "work_order_upsert",  "work_order_progress_appended", "backfill_requested"};

bool is_sync_event_type(std::string_view text);

struct SyncEvent {
  std::string event_type;
  std::string event_id;
  std::int64_t lamport_clock = 0;
  std::string timestamp;  // RFC 3339 UTC with "+00:00"
  std::int64_t sender_id = 0;
  nlohmann::json data;  // objects keep their members in key order

  bool operator==(const SyncEvent&) const = default;
};

// A new event: random version 4 UUID id, the current time, Lamport clock 0.
SyncEvent new_sync_event(std::string_view event_type, nlohmann::json data, std::int64_t sender_id);
// A "member_created" event carrying the caller's event id.
SyncEvent new_member_created_event(nlohmann::json data, std::int64_t sender_id, std::string event_id);

// The compact JSON form: the six members in field order, no white space; "序列化失败: {}" when the
// writer fails (a text that is not UTF-8).
std::expected<std::string, std::string> serialize_sync_event(const SyncEvent& event);

// Reads and validates a received plaintext; the first failing check gives its text (and one
// "[Security]" error record): "JSON parse failed: {}", "Missing or invalid {member}",
// "Invalid event_type: {}", "Invalid lamport_clock: {}".
std::expected<SyncEvent, std::string> parse_sync_event(std::string_view text);
// The checks of parse_sync_event after the JSON text is read.
std::expected<SyncEvent, std::string> read_sync_event(const nlohmann::json& value);

}  // namespace corvalen::sync
