// The size limit of one sync event and the ids that mark backfill deliveries. The budget keeps a
// sealed envelope within what the relay accepts: an over-budget event loses attachment thumbnails
// (from the last entry backwards), then whole attachment entries. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/sync_event.hpp"

namespace corvalen::sync {

// Bytes of the event's JSON form; the sealed blob of an event at the budget is 524,288 bytes.
inline constexpr std::size_t kPayloadBudget = 524'260;

// Whether the event's JSON form is at most kPayloadBudget bytes (an unwritable event is not).
bool fits_payload_budget(const SyncEvent& event);

struct TrimResult {
  std::size_t thumbnails_removed = 0;
  std::size_t attachments_removed = 0;
  bool still_over_budget = false;

  bool operator==(const TrimResult&) const = default;
};

// Shrinks `data.attachments` of an over-budget event in place and logs one warning when it removed
// anything or the event stays over budget; an event within budget is left alone, silently.
TrimResult trim_event_attachments(SyncEvent& event);

// The id of a client's record delivered to `receiver_id` under custody generation `version`:
// "{client_uid}-bf{version}@{receiver_id}".
std::string backfill_member_id(std::string_view client_uid, std::int64_t version, std::int64_t receiver_id);

// A "member_created" event with the id "{client_uid}-bf{backfill_version}@{receiver_id}" when the
// payload has a non-empty `client_uid` and an integer `backfill_version`, else with a random id.
SyncEvent backfill_member_event_id(nlohmann::json data, std::int64_t sender_id, std::int64_t receiver_id);

// Whether an event id is a backfill delivery id: any "-bf" followed by digits, "@" and at least one
// character, "backfill-[v]N-M-X..." (a trailing "-pv2" dropped), or the downlink backfill's
// "backfill-{client_uid}-{owner}-vN" (also with "-pv2", and with a restore's "-rG" after it).
bool parse_backfill_event_id(std::string_view event_id);

}  // namespace corvalen::sync
