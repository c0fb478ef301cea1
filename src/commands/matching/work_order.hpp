// Opening match work orders: from a list of screened candidates (generate_match_work_orders), for
// one pair (create_work_order) and from the AI deep analysis of a pair (create_work_order_from_analysis).
// Also the `match_work_orders` row writer that every road to a new work order uses, and the
// open-pair check of one direction. Every new work order starts in "待双方确认", belongs to the
// calling account and is handed to the work-order delivery inside the transaction that writes it.
// These commands fail with plain message texts. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "models/record_fields.hpp"

namespace corvalen {

// One entry of the candidates argument: {"memberId","aiScore"} or [memberId, aiScore].
struct MatchCandidate {
  std::int64_t member_id = 0;
  double ai_score = 0;
};
const models::RecordSpec<MatchCandidate>& match_candidate_spec();

// The values of a new match_work_orders row; the two client uids are read from the members at
// insert time (NULL for a member without one). Other columns keep their defaults.
struct NewWorkOrder {
  std::string batch_id;
  std::int64_t initiator_member_id = 0;
  std::int64_t target_member_id = 0;
  std::optional<double> ai_match_score;
  std::string work_order_type = "non_collaboration";
  std::int64_t owner_matchmaker_id = 0;
  std::optional<std::int64_t> co_matchmaker_id;
  std::string work_order_uid;
};

// Inserts the row on `conn` (the caller's transaction) in the state "待双方确认"; returns its id or
// the database's error text (a member id without a member row fails the foreign key).
db::DbValue<std::int64_t> insert_match_work_order(db::Connection& conn, const NewWorkOrder& order);

// The open work order from this initiator client to this target client (matched through the
// members' current client uids, this direction only, any state but "已终止", not tombstoned), or
// none; the database's error text when the query fails.
db::DbValue<std::optional<std::int64_t>> find_open_directed_work_order(db::Connection& conn, std::int64_t initiator_id,
                                                                      std::int64_t target_id);

// The activity metadata of a new work order: {"workOrderUid":"..."}.
std::string work_order_metadata(std::string_view work_order_uid);

// One work order per candidate (repeats included) in one batch, the initiator's interaction record
// and activity entries, in one transaction; returns the batch id.
std::expected<std::string, std::string> generate_match_work_orders(const db::PoolHandle& pool,
                                                                   std::int64_t initiator_id,
                                                                   const std::vector<MatchCandidate>& candidates);

// A new work order from initiator to target, or the id of the open one already leading there
// (then nothing is written).
std::expected<std::int64_t, std::string> create_work_order(const db::PoolHandle& pool, std::int64_t initiator_id,
                                                           std::int64_t target_id, std::optional<std::int64_t> score);

// The work order of an analysed pair with the analysis as its first, AI-written progress record,
// or the id of the open one already leading from initiator to target.
std::expected<std::int64_t, std::string> create_work_order_from_analysis(const db::PoolHandle& pool,
                                                                         std::int64_t initiator_id,
                                                                         std::int64_t target_id, std::int64_t score,
                                                                         const std::string& analysis,
                                                                         const std::string& pitch_script);

void register_matching_work_order_commands(Catalogue& catalogue);

}  // namespace corvalen
