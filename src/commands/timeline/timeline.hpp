// The entity activity log: the row writers used by core operations and the commands
// add_activity_log and get_entity_timeline. Thread-safe (each call uses its own connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

struct ActivityEntry {
  std::string entity_type;
  std::int64_t entity_id = 0;
  std::string action_type;
  std::optional<std::string> content;
  std::optional<std::int64_t> actor_id;
  std::optional<std::string> metadata;  // "{}" when none
};

// Inserts one entry on `conn` (inside the caller's transaction); returns the new row id.
AppResult<std::int64_t> insert_activity_log(db::Connection& conn, const ActivityEntry& entry);

// Inserts one entry in a transaction of its own and wakes the activity-log sync for "member".
AppResult<std::int64_t> add_activity_log_and_sync(const db::PoolHandle& pool, const ActivityEntry& entry);

// Inserts one entry inside the write transaction the caller has open on `conn`, in a savepoint of
// its own: an entry that fails is undone alone and the caller's writes stay. A command whose
// timeline entry follows its write so takes one writer's turn for both. The caller wakes the
// activity-log sync after its commit for a "member" entry (sync::notify_activity_log_drain).
AppResult<std::int64_t> add_activity_log_within(db::Connection& conn, const ActivityEntry& entry);

void register_timeline_commands(Catalogue& catalogue);

}  // namespace corvalen
