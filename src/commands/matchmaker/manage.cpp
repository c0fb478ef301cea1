#include "commands/matchmaker/manage.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/matchmaker/dependencies.hpp"
#include "commands/matchmaker/identity.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/matchmaker.hpp"
#include "models/record_fields.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using models::field;

constexpr std::string_view kTarget = "corvalen::commands::matchmaker::manage";
constexpr std::string_view kEditOperation = "修改红娘信息";
constexpr std::string_view kNotFound = "未找到该红娘记录";
constexpr std::string_view kNoRow = "no rows returned by a query that expected to return at least one row";

// The quota as stored when it is an integer, else -1; the flag as 1 or 0.
#define QUOTA_READ "CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 END"
#define FLAG_READ "CASE WHEN allocated_energy_configured = 1 THEN 1 ELSE 0 END"

constexpr std::string_view kReadRoleAndQuota = "SELECT role, " QUOTA_READ " FROM matchmakers WHERE id = ?";

// The flag turns 1 only when a stored integer quota really changes; a non-integer stored value
// has no established meaning, so overwriting it proves no intent.
constexpr std::string_view kUpdateMatchmaker =
    "UPDATE matchmakers\n"
    "           SET name = ?, phone = ?,\n"
    "               allocated_energy_configured = CASE WHEN typeof(allocated_energy) = 'integer' AND "
    "allocated_energy <> ?      THEN 1 ELSE allocated_energy_configured END,\n"
    "               allocated_energy = ?, role = ?,\n"
    "               avatar_url = COALESCE(?, avatar_url),\n"
    "               updated_at = datetime('now','localtime')\n"
    "           WHERE id = ? AND status != ?";

// Comparison and marking in one statement, so that a quota changed since the administrator saw
// it is not confirmed.
constexpr std::string_view kConfirmEnergy =
    "UPDATE matchmakers\n"
    "            SET allocated_energy_configured = CASE WHEN typeof(allocated_energy) = 'integer' AND "
    "allocated_energy = ?      THEN 1 ELSE allocated_energy_configured END,\n"
    "                updated_at = datetime('now','localtime')\n"
    "          WHERE id = ?\n"
    "      RETURNING " QUOTA_READ " AS current_energy, " FLAG_READ " AS configured";

#undef QUOTA_READ
#undef FLAG_READ

const std::array kUpdateFields{
    field<&UpdateMatchmakerPayload::name>("name", ""),
    field<&UpdateMatchmakerPayload::phone>("phone", ""),
    field<&UpdateMatchmakerPayload::allocated_energy>("allocated_energy", ""),
    field<&UpdateMatchmakerPayload::role>("role", ""),
    field<&UpdateMatchmakerPayload::avatar_url>("avatar_url", ""),
};
const models::RecordSpec<UpdateMatchmakerPayload> kUpdateSpec{"UpdateMatchmakerPayload", kUpdateFields, true};

const std::array kConfirmFields{
    field<&ConfirmMatchmakerEnergyPayload::id>("id", ""),
    field<&ConfirmMatchmakerEnergyPayload::confirmed_energy>("confirmed_energy", ""),
};
const models::RecordSpec<ConfirmMatchmakerEnergyPayload> kConfirmSpec{"ConfirmMatchmakerEnergyPayload",
                                                                      kConfirmFields, true};

struct RoleAndQuota {
  std::string role;
  std::int64_t quota = -1;
};

// The stored role and quota of row `id`; the database's text (the no-row text for a missing row).
std::expected<RoleAndQuota, std::string> read_role_and_quota(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare(kReadRoleAndQuota);
  if (!st) return std::unexpected(st.error());
  st->bind_all(id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRow));
  return RoleAndQuota{st->get_text(0), st->get_int(1)};
}

// The audit record of a finished change, on the pool taken once more: when the account database
// was closed meanwhile no record is written, and a failed write never fails the change.
void audit_after(const SharedPool& shared, std::string_view event_type, std::int64_t id,
                 const nlohmann::ordered_json& payload) {
  auto pool = get_pool(shared);
  if (!pool) return;
  record_audit_event_or_log(*pool, event_type, id, std::nullopt, payload);
}

// The edit's texts past their bounds, less those row `id` already holds as they are (a name stored
// longer, before the bounds or by the cloud, keeps no other field from being saved): the refusal
// of the first, none when all pass, or the database's text.
std::expected<std::optional<AppError>, std::string> edit_too_long(db::Connection& conn, std::int64_t id,
                                                                  const UpdateMatchmakerPayload& p) {
  // The role needs none: the table takes only its two values.
  std::optional<std::string> name = p.name, phone = p.phone, avatar = p.avatar_url;
  auto refusal = [&] {
    using namespace text_bounds;
    return first_too_long({{"姓名", name, kMatchmakerNameChars},
                           {"手机号", phone, kMatchmakerPhoneChars},
                           {"头像", avatar, kMatchmakerAvatarChars}});
  };
  if (!refusal()) return std::nullopt;
  auto st = conn.prepare("SELECT name, phone, avatar_url FROM matchmakers WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    std::optional<std::string>* edited[] = {&name, &phone, &avatar};
    for (int i = 0; i < 3; ++i) {
      if (*edited[i] == st->get_opt_text(i)) edited[i]->reset();
    }
  }
  return refusal();
}

}  // namespace

std::expected<UpdateMatchmakerPayload, std::string> read_update_matchmaker_payload(const nlohmann::json& v) {
  return models::read_record(kUpdateSpec, v);
}

std::expected<ConfirmMatchmakerEnergyPayload, std::string> read_confirm_energy_payload(const nlohmann::json& v) {
  return models::read_record(kConfirmSpec, v);
}

void to_json(nlohmann::ordered_json& j, const EnergyConfirmation& c) {
  j = nlohmann::ordered_json::object();
  j["confirmed"] = c.confirmed;
  j["currentEnergy"] = c.current_energy;
}

AppResult<void> update_matchmaker(const SharedPool& shared, std::int64_t id, const UpdateMatchmakerPayload& payload) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  const bool is_admin = require_admin_role(*role, kEditOperation).has_value();
  if (auto gate = require_admin_or_self(id, kEditOperation); !gate) return fail(gate.error());

  auto conn = (*pool)->acquire();
  if (!conn) return fail(AppError::database(fmt::format("更新红娘信息失败: {}", conn.error())));
  auto too_long = edit_too_long(**conn, id, payload);
  if (!too_long) return fail(AppError::database(fmt::format("更新红娘信息失败: {}", too_long.error())));
  if (*too_long) return fail(**too_long);
  RoleAndQuota target;
  if (is_admin && payload.role) {
    target = {*payload.role, payload.allocated_energy};
  } else {
    auto stored = read_role_and_quota(**conn, id);
    if (!stored) {
      return fail(AppError::database(is_admin ? fmt::format("查询红娘原有角色失败: {}", stored.error())
                                              : fmt::format("查询红娘原有角色与算力失败: {}", stored.error())));
    }
    // A matchmaker editing its own row keeps its role and quota whatever the form says.
    target = is_admin ? RoleAndQuota{stored->role, payload.allocated_energy} : *stored;
  }

  auto updated = (**conn).execute(kUpdateMatchmaker, payload.name, payload.phone, target.quota, target.quota,
                                  target.role, payload.avatar_url, id, models::kStatusLeft);
  if (!updated) return fail(AppError::database(fmt::format("更新红娘信息失败: {}", updated.error())));
  if ((**conn).changes() == 0) {
    auto status = (**conn).query_text("SELECT status FROM matchmakers WHERE id = ?", id);
    if (!status) return fail(AppError::database(fmt::format("读取红娘状态失败: {}", status.error())));
    if (*status == std::optional<std::string>(models::kStatusLeft)) {
      return fail(AppError::unknown(
          "该红娘已离职，资料作为历史记录只读；如需恢复，请在红娘列表右键选择「恢复在职」。"));
    }
    return fail(AppError::unknown(std::string(kNotFound)));
  }
  spawn_matchmaker_identity_push(id, payload.name);
  return {};
}

AppResult<EnergyConfirmation> confirm_matchmaker_energy(const SharedPool& shared,
                                                        const ConfirmMatchmakerEnergyPayload& payload) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto gate = require_admin("确认红娘算力额度"); !gate) return fail(gate.error());
  auto confirmed = [&]() -> std::expected<std::optional<EnergyConfirmation>, std::string> {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(kConfirmEnergy);
    if (!st) return std::unexpected(st.error());
    st->bind_all(payload.confirmed_energy, payload.id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    const std::int64_t current = st->get_int(0);
    const bool configured = st->get_int(1) == 1;
    // Finish the statement so that the change is in place before the audit write.
    if (auto rest = st->step(); !rest) return std::unexpected(rest.error());
    return EnergyConfirmation{configured && current == payload.confirmed_energy, current};
  }();
  if (!confirmed) return fail(AppError::database(fmt::format("确认红娘算力额度失败: {}", confirmed.error())));
  if (!*confirmed) return fail(AppError::unknown(std::string(kNotFound)));
  const EnergyConfirmation result = **confirmed;
  if (result.confirmed) {
    log::info(kTarget, "[QuotaAuthority] 红娘 {} 的额度 {} 已被管理员确认为意图", payload.id, result.current_energy);
    audit_after(shared, "admin.matchmaker.energy_confirm", payload.id,
                {{"confirmed_energy", result.current_energy}});
  }
  return result;
}

AppResult<void> update_matchmaker_status(const SharedPool& shared, std::int64_t id, const std::string& status) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto gate = require_admin("修改红娘状态"); !gate) return fail(gate.error());
  if (status == models::kStatusLeft) {
    if (auto unheld = require_no_dependencies(*pool, id, "请先转移处理后再设为已离职"); !unheld) return unheld;
  }
  auto changed = [&]() -> std::expected<int, std::string> {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error());
    auto r = (*conn)->execute(
        "UPDATE matchmakers SET status = ?, updated_at = datetime('now','localtime') WHERE id = ? AND status != ?",
        status, id, status);
    if (!r) return std::unexpected(r.error());
    return (*conn)->changes();
  }();
  if (!changed) return fail(AppError::database(fmt::format("更新状态失败: {}", changed.error())));
  // The attempt is on the trail whether or not a row changed: an administrator who sets a status
  // that is already there (or names an unknown id) is recorded as having tried.
  audit_after(shared, "admin.matchmaker.status_change", id, {{"status", status}});
  if (*changed == 0) return fail(AppError::unknown(std::string(kNotFound)));
  return {};
}

void register_matchmaker_manage_commands(Catalogue& catalogue) {
  catalogue.add("update_matchmaker", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("id");
    auto payload = call.args.required_with("payload", read_update_matchmaker_payload);
    return reply_with(update_matchmaker(call.shared_pool(), id, payload));
  });
  catalogue.add("confirm_matchmaker_energy", CommandKind::Task, [](CommandCall& call) {
    auto payload = call.args.required_with("payload", read_confirm_energy_payload);
    return reply_with(confirm_matchmaker_energy(call.shared_pool(), payload));
  });
  catalogue.add("update_matchmaker_status", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("id");
    auto status = call.args.required<std::string>("status");
    if (text_bounds::over(status, text_bounds::kShortChars))
      return reject(text_bounds::too_long("在职状态", text_bounds::kShortChars));
    return reply_with(update_matchmaker_status(call.shared_pool(), id, status));
  });
}

}  // namespace corvalen
