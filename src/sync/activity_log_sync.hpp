// Sending this device's client-timeline entries to the one account that each client's sync route
// names (the owner below this account, or this account's parent), as activity_log_created events.
// Writers only insert rows with `sync_published_at` NULL; a drain pass anchors every pending member
// row with a random `sync_event_uid` (so its event id, "actlog-v1-" and the anchor, is the same on
// every retry and on no other device), then publishes them in id order, 200 rows read at a time
// (each batch after the last row of the one before, anchoring what was written meanwhile), and
// settles each row on its own; a row that fails waits for the next pass, and so do the later rows
// for the same receiver (one failed publication per receiver and pass). The route of a row is
// looked up once per client owner and pass, the receivers' keys once per batch. Passes may
// overlap: the anchor is written once and a repeated upload counts as delivered. Blocking;
// thread-safe; a pass run as an owned task ends between rows when the task is asked to stop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

inline constexpr std::size_t kActivityLogDrainBatch = 200;

// One unsettled timeline entry of a member, as the drain reads it.
struct ActivityLogRow {
  std::int64_t id = 0;
  std::int64_t entity_id = 0;
  std::string action_type;
  std::optional<std::string> content;
  std::optional<std::int64_t> actor_id;
  std::optional<std::string> metadata;
  std::string created_at;
  std::optional<std::string> sync_event_uid;
  std::optional<std::string> client_uid;  // of the member row, when there is one
  std::optional<std::int64_t> owner_id;   // the member's owner
};

// The event data: action_type, actor_id, attachments, client_uid, content, created_at,
// matchmaker_id, metadata (the stored text, "{}" for NULL); the missing values null.
nlohmann::json build_activity_log_payload(const ActivityLogRow& row, std::string_view client_uid,
                                          std::int64_t owner_id, nlohmann::json attachments);

// An activity_log_created event from `sender_id` under the given event id.
SyncEvent new_activity_log_created_event(nlohmann::json payload, std::int64_t sender_id, std::string event_id);

// The event id of an entry sent once more in the answer to a colleague's restore:
// "actlog-v1-{anchor}-r{restore_generation}", new to the relay, the entry's anchor still readable.
std::string restated_activity_log_event_id(std::string_view anchor, std::int64_t restore_generation);
// 32 lower-case hex digits of a digest of the entry's client, time, action, content and author:
// the anchor an entry without one is restated under.
std::string timeline_content_anchor(const ActivityLogRow& row);

// What the id of an activity_log_created event tells of its entry: the anchor it was first sent
// under (none for an id of another form) and whether this is a restatement.
struct ActivityLogEventAnchor {
  std::optional<std::string> anchor;
  bool restated = false;
};
ActivityLogEventAnchor activity_log_event_anchor(std::string_view event_id);

// Settles one row (sync_published_at = local now); "结算活动记录 {} 失败: {}".
std::expected<void, std::string> mark_published(const db::PoolHandle& pool, std::int64_t row_id);

// One drain pass for the account `me`: the number of rows published and settled, or the error that
// ended the pass ("补写活动记录事件锚点失败: {}", "查询待同步活动记录失败: {}", "结算活动记录 {} 失败: {}").
// An account with neither a parent nor subordinates has nothing to send and touches no row.
std::expected<std::uint64_t, std::string> drain_activity_log_sync(const db::PoolHandle& pool, std::int64_t me);

// One pass for the logged-in account, as the kicked drain (activity_sync.hpp) runs it: nothing
// without a logged-in account, a failed pass logged at warning level.
void activity_log_drain_task(const db::PoolHandle& pool);

}  // namespace corvalen::sync
