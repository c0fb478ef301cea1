// The appliers of received member records: member_created writes the client row found by
// client_uid (inserting it under a fresh local id when this device has none), after deciding
// whether the sender may speak for it: whole, or, when the payload names its edit's field versions,
// merged field by field (sync/appliers/member_merge); then links its folder, tells the local user
// when the client arrives or changes, and lets the client's work orders converge; member_updated changes only the
// columns its payload carries on a row this device already holds. Both run inside the frame's
// transaction and never commit or roll back. Sensitive contact values are merged and sealed for
// this device by domain/sensitive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

ApplyOutcome apply_member_upsert(db::Connection& tx, const SyncEvent& event);
ApplyOutcome apply_member_update(db::Connection& tx, const SyncEvent& event);

// "INSERT OR IGNORE INTO member_folders" unless the folder id is absent, empty or has white space
// at either end, or names no folder of this device (then a warning); error "Failed to write
// folder_id to member_folders: {}".
std::expected<void, std::string> link_member_folder(db::Connection& tx, std::int64_t member_id,
                                                    const std::optional<std::string>& folder_id);

// Whether an incoming updated_at is later than the local one (RFC 3339 instants, else local
// "%Y-%m-%d %H:%M:%S" times); true when either is absent or they cannot be compared, false when
// equal.
bool is_incoming_newer(const std::optional<std::string>& incoming, const std::optional<std::string>& local);

}  // namespace corvalen::sync
