// The flat detail object of one client with its extended profile and mate preferences merged in
// (the member rows themselves are read with models/member's select statements).
// Also the member read commands (get_member_by_id with its detached view follow-up, counts,
// activity statistics, the last-active stamp), the manual status change, and the staff scope that
// limits a staff account to its own clients. Commands run on the worker pool; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"
#include "models/member.hpp"

namespace corvalen {

// Moves each entry of the `source` object whose key `target` lacks into `target`; drops the rest.
// When either value is not an object the target stays as it is.
void merge_missing_keys(nlohmann::json& target, nlohmann::json source);

// The detail object of a client: its member keys, then the keys of `extra_profile` and of
// `mate_preferences` that are not there yet (non-objects add nothing), then "matchmakerId" and
// "_source": "detail". Keys in ascending byte order. Cannot fail.
nlohmann::json member_detail_json(const models::Member& member, nlohmann::json extra_profile,
                                  nlohmann::json mate_preferences);

// ---- staff scope ----------------------------------------------------------------------------------

// The account a staff caller is limited to: its id when the verified role is staff (ASCII case
// ignored), none for every other role; the failure of current_verified_role or
// current_matcher_db_id.
AppResult<std::optional<std::int64_t>> staff_scope_account();

// (restrict, own id): restrict when the role is staff or cannot be read; own id 0 when it cannot be
// read. Never fails.
std::pair<bool, std::int64_t> resolve_staff_scope();

// ---- commands -------------------------------------------------------------------------------------

// The detail view of member `id` (null when there is none), its contact values opened for display
// under the owner's label (`matchmaker_id` for a member without one) and the "sensitiveSnapshot"
// that update_member checks. Staff may open only their own clients (FORBIDDEN
// "无权查看其他红娘的客户"). Starts the view follow-up: the expiry check and two audit records.
AppResult<nlohmann::json> get_member_by_id(const SharedPool& shared, std::int64_t id, std::int64_t matchmaker_id);

// Members not deleted, within the staff scope.
AppResult<std::int64_t> get_member_count(const SharedPool& shared);

// Members not deleted (of one matchmaker, or all), and those stamped active within `days` (30).
AppResult<models::ActiveClientStats> get_active_client_stats(const SharedPool& shared,
                                                             std::optional<std::int64_t> matchmaker_id,
                                                             std::optional<std::int64_t> days);

// Stamps last_active_at with the current UTC time unless the stored stamp is less than an hour old.
AppResult<void> update_member_last_active(const SharedPool& shared, std::int64_t member_id);

// Sets a member's status, then writes the status-change log row, the timeline entry and the audit
// record "member.status_change" (failures after the update are only logged). Staff may change only
// their own clients.
AppResult<void> update_member_status(const SharedPool& shared, std::int64_t id, const std::string& status);

// get_member_by_id, get_member_count, get_active_client_stats, update_member_last_active,
// update_member_status.
void register_crm_core_commands(Catalogue& catalogue);

}  // namespace corvalen
