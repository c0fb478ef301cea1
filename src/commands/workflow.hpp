// Match applications between matchmakers: one matchmaker asks another for one of that
// matchmaker's clients (apply_for_match), the one asked approves or rejects (handle_application),
// and the pending list of one matchmaker (get_pending_applications). An approved application, or
// one whose two sides name the same matchmaker, becomes a work order owned by the matchmaker asked,
// written with its queued sync events in one transaction. Applications live only in this account
// database. Failures are AppError values. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

struct MatchApplication {
  std::string req_type;  // "collaboration" or "non_collaboration"
  std::int64_t initiator_client_id = 0;
  std::int64_t target_client_id = 0;
  std::int64_t from_matchmaker_id = 0;
  std::int64_t to_matchmaker_id = 0;
};

// Writes the work order of an application on `conn` (an open transaction): a batch of its own,
// score 0.0, the type given, the owner and co-matchmaker given, then hands it to the delivery on
// behalf of `account_id`. Returns the new work order's uid or the database's error text.
db::DbValue<std::string> insert_work_order_from_application(db::Connection& conn,
                                                            std::optional<std::int64_t> co_matchmaker_id,
                                                            const std::string& work_order_type,
                                                            std::int64_t account_id, std::int64_t initiator_member_id,
                                                            std::int64_t target_member_id,
                                                            std::int64_t owner_matchmaker_id);

// Stores the application (audited "match.apply"), or, when both sides are the same matchmaker,
// opens the work order at once. Staff may apply only in their own name (checked before the pool
// is taken).
AppResult<void> apply_for_match(const SharedPool& shared, const MatchApplication& application);

// "approve" or "reject" of a pending application (audited "application.approve" for both). Staff
// may handle only applications addressed to them.
AppResult<void> handle_application(const db::PoolHandle& pool, std::int64_t application_id, const std::string& action);

// The pending applications addressed to `matchmaker_id`, newest first, with the initiator's
// masked name and the target's full one.
AppResult<nlohmann::ordered_json> get_pending_applications(const db::PoolHandle& pool, std::int64_t matchmaker_id);

void register_workflow_commands(Catalogue& catalogue);

}  // namespace corvalen
