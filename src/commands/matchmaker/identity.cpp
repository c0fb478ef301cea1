/*
 * Keeps matchmaker names, quotas and rows in step between the local `matchmakers` table and the
 * cloud. Towards the local side, a cloud name or quota is merged into an existing row, and missing
 * rows are rebuilt for matchmakers whose invitation was used and whose account state is known.
 * Towards the cloud, an edited name goes through a keyed queue to a PATCH request with retries.
 * The local row does not depend on that push: its failure is logged and returned, and nothing is
 * rolled back. The commands check the caller's role before they touch the database or the network.
 */
#include "commands/matchmaker/identity.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/db_lifecycle/repairs.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/matchmaker.hpp"
#include "runtime/keyed_drain.hpp"
#include "runtime/task_owner.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::matchmaker::identity";
// Also the lowest quota accepted from the cloud and the quota given to a rebuilt row. The -1
// written out in the SELECT of apply_cloud_identity has to stay equal to it.
constexpr std::int64_t kUnlimitedEnergy = -1;

// The unsigned test has to come first: the JSON library counts unsigned values as integers too,
// and converting 9223372036854775808 to a signed 64-bit value would wrap to a negative id. A float
// such as 1.0 is refused as well.
std::expected<std::int64_t, std::string> read_id(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.dump()));
  }
  if (!v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid type: {}, expected i64", args_detail::describe(v)));
  }
  return v.get<std::int64_t>();
}

// Takes {"id":7,"name":"A"} or [7,"A"]; other keys of an object are ignored, while an array must
// have exactly two elements. Both forms end in the same two pointers into `v`, so the type checks
// exist once, with the id's error reported before the name's.
std::expected<EnsureMatchmakerRow, std::string> read_row(const nlohmann::json& v) {
  const nlohmann::json* id = nullptr;
  const nlohmann::json* name = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", v.size()));
    id = &v[0];
    name = &v[1];
  } else if (v.is_object()) {
    auto i = v.find("id");
    if (i == v.end()) return std::unexpected(std::string("missing field `id`"));
    auto n = v.find("name");
    if (n == v.end()) return std::unexpected(std::string("missing field `name`"));
    id = &*i;
    name = &*n;
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct EnsureMatchmakerRow", args_detail::describe(v)));
  }
  auto parsed = read_id(*id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!name->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", args_detail::describe(*name)));
  }
  return EnsureMatchmakerRow{*parsed, name->get<std::string>()};
}

// The identity request of one attempt: success for 2xx, else the attempt's failure text.
std::expected<void, std::string> push_identity_once(const std::string& url, const std::string& token,
                                                    const std::string& body) {
  http::Request req{"PATCH", url, {bearer_header(token), {"Content-Type", "application/json"}}, body, std::nullopt};
  // In the push drain a logout breaks the request off instead of waiting for a slow cloud.
  req.stop = runtime::current_stop_token();
  auto reply = http_client().send(req);
  if (!reply) return std::unexpected(fmt::format("网络错误: {}", reply.error().message));
  // An answer outside 2xx counts as a failed attempt just like a network error, so the retry loop
  // sees both as the same kind of result.
  if (!reply->ok()) return std::unexpected(fmt::format("云端返回 {}", http::status_text(reply->status)));
  return {};
}

// How many names are on their way to the cloud at most, whatever the number of edits.
constexpr std::size_t kIdentityPushLanes = 2;

// The pushes of edited names, keyed by the matchmaker's id: a later edit of one matchmaker replaces
// the name still waiting, so the last saved name is the one the cloud ends with. Sent with the
// login's token: the account's work, stopped and joined at its logout.
runtime::KeyedDrain<std::int64_t, std::string>& identity_push_drain() {
  // Created on first use and never destroyed, so the worker cannot outlive its queue during static
  // destruction at exit. The push result is dropped here because sync_matchmaker_identity has
  // already logged it.
  static auto* drain = new runtime::KeyedDrain<std::int64_t, std::string>(
      "matchmaker_identity_push", runtime::KeyedDrain<std::int64_t, std::string>::RunsOn::OwnThread,
      kIdentityPushLanes, [](std::int64_t id, std::string name) { (void)sync_matchmaker_identity(id, name); });
  return *drain;
}

}  // namespace

// All or nothing: the first bad item fails the whole list. An empty array gives an empty list, and
// order and repeated ids are kept.
std::expected<std::vector<EnsureMatchmakerRow>, std::string> parse_ensure_rows(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", args_detail::describe(v)));
  std::vector<EnsureMatchmakerRow> rows;
  for (const auto& item : v) {
    auto row = read_row(item);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

void to_json(nlohmann::ordered_json& j, const MatchmakerRowRestoreResult& r) {
  j["restored"] = r.restored;
  j["skippedUnknown"] = r.skipped_unknown;
}

// Only these exact spellings are known. The empty result means "cannot tell", and
// restore_matchmaker_rows then skips the row instead of choosing a status.
std::optional<std::string_view> status_of_account_state(std::string_view account_status) {
  if (account_status == "active") return models::kStatusActive;
  if (account_status == "disabled" || account_status == "banned") return models::kStatusLeft;
  return std::nullopt;
}

// Returns true only when the row was written; false covers unusable input, a missing row and
// values that already match. A blank name or a quota below -1 counts as not given, so name " Li "
// with quota -5 stores "Li" and keeps the old quota.
AppResult<bool> apply_cloud_identity(const db::PoolHandle& pool, std::int64_t matcher_db_id,
                                     const std::optional<std::string>& name, std::optional<std::int64_t> energy_quota) {
  std::optional<std::string> new_name;
  if (name) {
    auto trimmed = text::trim(*name);
    if (!trimmed.empty()) new_name = std::string(trimmed);
  }
  std::optional<std::int64_t> new_energy;
  if (energy_quota && *energy_quota >= kUnlimitedEnergy) new_energy = *energy_quota;
  // With nothing usable to apply, the pool is not touched at all.
  if (!new_name && !new_energy) return false;

  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(fmt::format("读取红娘档案失败: {}", conn.error())));
  // SQLite columns can hold NULL or text whatever their declared type, so anything but an integer
  // is read as -1. A later update of the name alone then stores that -1 in the row.
  auto st = (*conn)->prepare(
      "SELECT name, CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 END AS "
      "allocated_energy FROM matchmakers WHERE id = ?1");
  if (!st) return fail(AppError::database(fmt::format("读取红娘档案失败: {}", st.error())));
  st->bind_all(matcher_db_id);
  auto row = st->step();
  if (!row) return fail(AppError::database(fmt::format("读取红娘档案失败: {}", row.error())));
  if (!*row) return false;
  const std::string stored_name = st->get_text(0);
  const std::int64_t stored_energy = st->get_int(1);
  // Both values are already copied out, so the finished read can be let go before the UPDATE runs
  // on the same connection.
  st = db::Statement();

  // Checked against the row as it stands: a name stored past the bound leaves the quota editable.
  if (new_name && *new_name != stored_name && text_bounds::over(*new_name, text_bounds::kMatchmakerNameChars))
    return fail(text_bounds::too_long("姓名", text_bounds::kMatchmakerNameChars));
  const std::string target_name = new_name.value_or(stored_name);
  const std::int64_t target_energy = new_energy.value_or(stored_energy);
  // Stops here so that a repeated sync with equal values does not move updated_at.
  if (target_name == stored_name && target_energy == stored_energy) return false;
  auto updated = (*conn)->execute(
      "UPDATE matchmakers SET name = ?2, allocated_energy = ?3, updated_at = datetime('now','localtime') WHERE id = ?1",
      matcher_db_id, target_name, target_energy);
  if (!updated) return fail(AppError::database(fmt::format("回写云端身份失败: {}", updated.error())));
  return true;
}

// Works per row: the invitation must be used and the account state must map to a status, otherwise
// no row is written. Calling it again is harmless to existing rows, since the insert ignores an id
// already present.
AppResult<MatchmakerRowRestoreResult> restore_matchmaker_rows(const db::PoolHandle& pool,
                                                              const std::vector<EnsureMatchmakerRow>& rows,
                                                              const std::vector<CloudInvitation>& invitations,
                                                              std::optional<std::int64_t> admin_id) {
  std::set<std::int64_t> accepted;
  std::map<std::int64_t, std::string> account_states;
  for (const auto& inv : invitations) {
    if (inv.status == "used") accepted.insert(inv.local_matchmaker_id);
    // When several invitations name the same matchmaker, the last one carrying a state wins:
    // "active" followed by "disabled" restores the row as left. The state may come from an
    // invitation that is not the used one.
    if (inv.account_status) account_states[inv.local_matchmaker_id] = *inv.account_status;
  }

  MatchmakerRowRestoreResult result;
  std::vector<std::pair<std::int64_t, std::string>> restored;
  for (const auto& row : rows) {
    // Rows without a used invitation are passed over silently and do not appear in
    // skipped_unknown.
    if (!accepted.contains(row.id)) continue;
    auto state = account_states.find(row.id);
    auto status = state == account_states.end() ? std::nullopt : status_of_account_state(state->second);
    if (!status) {
      log::warn(kTarget, "[锚点行] 红娘 {} 的云端账号态读不到（{}），本次不重建 —— 不按在职猜", row.id,
                state == account_states.end() ? std::string("无") : state->second);
      result.skipped_unknown.push_back(row.id);
      continue;
    }
    const std::string name(text::trim(row.name));
    const std::string now = timefmt::rfc3339_utc();
    // Declared outside the block because the connection goes back to the pool at its end, before
    // write_parent_edge is handed that pool.
    int changed = 0;
    {
      auto conn = pool->acquire();
      if (!conn) return fail(AppError::database(fmt::format("恢复红娘记录失败: {}", conn.error())));
      auto inserted = (*conn)->execute(
          "INSERT OR IGNORE INTO matchmakers (id, name, role, allocated_energy, status, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          row.id, name, models::kRoleMatchmaker, kUnlimitedEnergy, *status, now, now);
      if (!inserted) return fail(AppError::database(fmt::format("恢复红娘记录失败: {}", inserted.error())));
      // Has to be read on the connection that ran the insert, before another statement changes the
      // count. It is 0 when OR IGNORE left an existing row alone.
      changed = (*conn)->changes();
    }
    // Runs for rows that already existed too, so a known admin gets the edge written even where
    // nothing was inserted.
    if (admin_id) {
      if (auto edge = write_parent_edge(pool, row.id, *admin_id); !edge) return fail(edge.error());
    }
    if (changed > 0) restored.emplace_back(row.id, name);
  }

  // Only rows really inserted are audited and counted: of 3 accepted rows with 1 already present,
  // 2 are reported as restored.
  for (const auto& [id, name] : restored) {
    record_audit_event_or_log(pool, "admin.matchmaker.row_restore", id, std::nullopt, {{"name", name}});
  }
  if (!result.skipped_unknown.empty()) {
    log::warn(kTarget, "[锚点行] {} 行因云端账号态读不到而未重建: [{}]", result.skipped_unknown.size(),
              fmt::join(result.skipped_unknown, ", "));
  }
  result.restored = restored.size();
  return result;
}

// Having no login token counts as success, since there is no session to send with. Otherwise
// token, address and body are built once and reused by each attempt, so a retry repeats the same
// request.
std::expected<void, std::string> sync_matchmaker_identity(std::int64_t id, const std::string& name) {
  const std::string token = current_jwt_token();
  if (token.empty()) {
    log::debug(kTarget, "[CloudIdentity] 红娘 {} 未登录，跳过云端身份同步", id);
    return {};
  }
  const std::string url = fmt::format("{}/api/v1/matchmakers/{}/identity", cloud_base_url(), id);
  const std::string body = nlohmann::json{{"nickname", name}}.dump();
  auto result = retry_with_backoff("红娘身份同步", 2, [&] { return push_identity_once(url, token, body); });
  if (result) {
    log::info(kTarget, "[CloudIdentity] 红娘 {} 姓名已同步到云端", id);
  } else {
    log::warn(kTarget, "[CloudIdentity] 红娘 {} 身份同步云端失败（本地已保存）: {}", id, result.error());
  }
  return result;
}

void spawn_matchmaker_identity_push(std::int64_t id, std::string name) {
  identity_push_drain().kick(id, std::move(name));
}

void register_matchmaker_identity_commands(Catalogue& catalogue) {
  catalogue.add("apply_cloud_identity", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("matcherDbId");
    auto name = call.args.optional<std::string>("name");
    auto energy = call.args.optional<std::int64_t>("energyQuota");
    // The id has to be read first because the gate compares the caller with it: an admin may edit
    // anyone, others only themselves.
    if (auto gate = require_admin_or_self(id, "同步红娘身份"); !gate) return reject(gate.error());
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(apply_cloud_identity(*pool, id, name, energy));
  });
  catalogue.add("ensure_matchmaker_rows", CommandKind::Task, [](CommandCall& call) {
    auto rows = call.args.required_list_with("rows", list_bounds::kTeamRows, parse_ensure_rows);
    auto api_base_url = call.args.required<std::string>("apiBaseUrl");
    auto auth_token = call.args.required<std::string>("authToken");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    if (auto gate = require_admin("恢复红娘记录"); !gate) return reject(gate.error());
    // The whole list is checked before the cloud is asked or a row is written, so one overlong
    // name leaves nothing half restored. The trimmed name is measured because that is what gets
    // stored.
    for (const auto& row : rows) {
      if (text_bounds::over(text::trim(row.name), text_bounds::kMatchmakerNameChars))
        return reject(text_bounds::too_long("姓名", text_bounds::kMatchmakerNameChars));
    }
    auto invitations = fetch_cloud_invitations(http::shared_http_client(), api_base_url, auth_token);
    if (!invitations) return reject(invitations.error());
    // Without a usable id of the current admin the rows are still restored, only without parent
    // edges.
    std::optional<std::int64_t> admin_id;
    if (auto me = current_matcher_db_id(); me && *me > 0) {
      admin_id = *me;
    } else {
      log::warn(kTarget, "[归属边] 无法解析本机 admin matcherDbId，本次不写归属边");
    }
    return reply_with(restore_matchmaker_rows(*pool, rows, *invitations, admin_id));
  });
}

}  // namespace corvalen
