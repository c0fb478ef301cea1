// Keeping the local matchmaker rows in line with the identities the cloud holds: writing a name
// and AI allowance read from the cloud into one row, the administrator's rebuild of missing staff
// rows from accepted invitations, and the background push of a locally changed name to the cloud.
// Called by the IPC commands below and by the matchmaker update; no state of its own, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/matchmaker/invitations.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// One element of ensure_matchmaker_rows' `rows`: {"id","name"} or [id, name].
struct EnsureMatchmakerRow {
  std::int64_t id = 0;
  std::string name;
};
std::expected<std::vector<EnsureMatchmakerRow>, std::string> parse_ensure_rows(const nlohmann::json& v);

struct MatchmakerRowRestoreResult {
  std::uint64_t restored = 0;
  std::vector<std::int64_t> skipped_unknown;
};
void to_json(nlohmann::ordered_json& j, const MatchmakerRowRestoreResult& r);

// The local status of a cloud account state: "active" → "在职", "disabled"/"banned" → "已离职";
// none for any other text.
std::optional<std::string_view> status_of_account_state(std::string_view account_status);

// Writes the trimmed name and/or the allowance (-1 and above) into an existing row; true when the
// row changed. The caller has passed the gate.
AppResult<bool> apply_cloud_identity(const db::PoolHandle& pool, std::int64_t matcher_db_id,
                                     const std::optional<std::string>& name, std::optional<std::int64_t> energy_quota);
// Re-creates the accepted staff rows missing locally and attaches every rebuilt or present row to
// `admin_id` (none: no edges). The caller has passed the gate and read the invitations.
AppResult<MatchmakerRowRestoreResult> restore_matchmaker_rows(const db::PoolHandle& pool,
                                                              const std::vector<EnsureMatchmakerRow>& rows,
                                                              const std::vector<CloudInvitation>& invitations,
                                                              std::optional<std::int64_t> admin_id);

// PATCH {cloud}/api/v1/matchmakers/{id}/identity with {"nickname": name}, two attempts one second
// apart (on the pause clock); success, or the last attempt's failure text. Nothing is sent without a
// login token; in an account task its stop breaks the request off.
std::expected<void, std::string> sync_matchmaker_identity(std::int64_t id, const std::string& name);
// Hands `name` to the identity push drain (runtime::KeyedDrain keyed by `id`, two pushes on their
// way at most, stopped and joined at logout), which runs sync_matchmaker_identity and only logs its
// outcome; a later edit of the same matchmaker replaces a name still waiting.
void spawn_matchmaker_identity_push(std::int64_t id, std::string name);

void register_matchmaker_identity_commands(Catalogue& catalogue);

}  // namespace corvalen
