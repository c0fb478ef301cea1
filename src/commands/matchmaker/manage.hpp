// The administrator's changes to one matchmaker row: the edit form (name, phone, role, avatar and
// the monthly AI quota, whose "configured" flag the core derives and never takes from the page),
// the explicit confirmation of a stored quota, and status changes with the resignation check.
// Called by the IPC commands registered here; no state of its own, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// The edit form as the page sends it (snake_case keys; object or positional form).
struct UpdateMatchmakerPayload {
  std::string name;
  std::optional<std::string> phone;
  std::int64_t allocated_energy = -1;
  std::optional<std::string> role;
  std::optional<std::string> avatar_url;
};
std::expected<UpdateMatchmakerPayload, std::string> read_update_matchmaker_payload(const nlohmann::json& v);

struct ConfirmMatchmakerEnergyPayload {
  std::int64_t id = 0;
  std::int64_t confirmed_energy = 0;
};
std::expected<ConfirmMatchmakerEnergyPayload, std::string> read_confirm_energy_payload(const nlohmann::json& v);

struct EnergyConfirmation {
  bool confirmed = false;
  std::int64_t current_energy = -1;  // -1 when the stored quota is not an integer
};
// {"confirmed","currentEnergy"}.
void to_json(nlohmann::ordered_json& j, const EnergyConfirmation& c);

// Each takes the open account database from `shared` (CONFIG_ERROR before login) and takes it again
// for its audit record.

// Saves the edit form of row `id` for the logged-in account (an administrator any row, anyone else
// only their own, and then neither role nor quota); the refusals and database errors of the edit,
// "该红娘已离职…" for a resigned row, "未找到该红娘记录" for none. Starts the cloud name push.
AppResult<void> update_matchmaker(const SharedPool& shared, std::int64_t id, const UpdateMatchmakerPayload& payload);

// Marks the stored quota as the administrator's intent when it equals `confirmed_energy`
// (administrators only); "未找到该红娘记录" without the row.
AppResult<EnergyConfirmation> confirm_matchmaker_energy(const SharedPool& shared,
                                                        const ConfirmMatchmakerEnergyPayload& payload);

// Writes `status` to row `id` (administrators only); "已离职" only while the matchmaker holds no
// clients and no open work orders. "未找到该红娘记录" when no row changed (no row, or the same
// status). The audit record is written only for a real change.
AppResult<void> update_matchmaker_status(const SharedPool& shared, std::int64_t id, const std::string& status);

// Commands update_matchmaker, confirm_matchmaker_energy and update_matchmaker_status.
void register_matchmaker_manage_commands(Catalogue& catalogue);

}  // namespace corvalen
