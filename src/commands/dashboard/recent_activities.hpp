// The 20 newest entries of the activity log that one matchmaker made
// (get_matchmaker_recent_activities), as timeline entries without metadata and attachments. An
// administrator may ask for any matchmaker, another account only for itself. Reads only;
// thread-safe.
#pragma once

#include <cstdint>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// The entries whose actor is `staff_id`, newest first: {id, actionType, content, actorId, actorName
// ("系统" without a matchmakers row), createdAt, metadata (null), attachments ([])}. Fails with the
// error of get_pool, the permission error, or DATABASE_ERROR when a statement or a row fails.
AppResult<ReplyJson> get_matchmaker_recent_activities(const SharedPool& shared, std::int64_t staff_id);

void register_recent_activities_commands(Catalogue& catalogue);

}  // namespace corvalen
