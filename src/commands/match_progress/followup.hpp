// The manual follow-up of a work order (add_work_order_followup): a matchmaker's note, with any
// number of images, written as a progress record that is not AI-generated, numbered on the work
// order's timeline, queued for the accounts that receive the work order's events and stamped on
// the work order in one transaction; the images are stored after the commit. Failures are
// AppError values. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/catalogue.hpp"
#include "commands/match_progress/query.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// Adds the follow-up `content` (stored as it is, an empty text included) to work order `order_id`
// behind the change gate and returns the record written. Images that cannot be stored are left out
// (logged); the record stands. Failures: the gate's error, DATABASE_ERROR for the transaction, the
// update and the commit, UNKNOWN_ERROR with the progress append's text; nothing is written then.
AppResult<ProgressRecord> add_work_order_followup(const db::PoolHandle& pool, std::int64_t order_id,
                                                  const std::string& content,
                                                  const std::vector<std::string>& image_paths);

void register_match_progress_followup_commands(Catalogue& catalogue);

}  // namespace corvalen
