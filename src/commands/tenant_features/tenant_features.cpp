/*
 * Changes a tenant-wide switch in the cloud and mirrors it on this device in a settings row and an
 * in-memory flag. The command needs an open database, a main-account role and a token before it
 * sends its request, and caches the value only after the cloud accepts it. Caching compares the
 * new value with the earlier one, because a change from off to on also clears the backfill
 * markers.
 */
#include "commands/tenant_features/tenant_features.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/sensitive.hpp"
#include "models/matchmaker.hpp"
#include "sync/commands/backfill.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::tenant_features";
constexpr const char* kSwitchKey = "sensitive_plaintext_v2";
constexpr const char* kMainAccountOnly = "只有主账号可以开关同步协议能力位";

// One statement on a connection of its own; the database's text on failure.
template <typename F>
auto on_pool(const db::PoolHandle& pool, F&& f) -> std::invoke_result_t<F, db::Connection&> {
  // A failed acquire is returned as the error of f's own result type, so f must return an expected
  // that can hold it.
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return f(**conn);
}

// A role text that does not parse counts as no main account.
bool is_main_account_role(std::string_view role) {
  auto r = models::parse_role(role);
  return r && *r == models::Role::Admin;
}

}  // namespace

void cache_tenant_sensitive_switch(const db::PoolHandle* pool, std::optional<bool> value) {
  if (!value) return;
  // Taken before the exchange below overwrites the flag.
  bool previous = sensitive_v2_sender_gate().load();
  if (pool) {
    auto stored = on_pool(*pool, [](db::Connection& c) {
      return c.query_text("SELECT value FROM settings WHERE key = ?", kSwitchKey);
    });
    // The row outlives the process and so takes precedence over the flag: with "true" stored, a
    // restart does not count as a new switch-on. A missing row counts as off.
    if (stored) previous = *stored == std::optional<std::string>("true");
    else log::warn(kLog, "[Sync] 读租户开关缓存失败，按未开处理: {}", stored.error());
    if (auto written = write_setting(*pool, kSwitchKey, *value ? "true" : "false"); !written)
      log::warn(kLog, "[Sync] 写租户开关缓存失败（不拦本次应用）: {}", written.error().message());
  }
  // The flag changes before the markers go; otherwise a backfill starting in between could run in
  // full with the old form.
  sensitive_v2_sender_gate().exchange(*value);
  // Only off to on goes further: true after true, or false after true, leaves the markers alone.
  if (!*value || previous || !pool) return;
  // Both backfills run in full again at their next call, now in the opened form.
  if (auto cleared = clear_backfill_markers(*pool); !cleared)
    log::warn(kLog, "[Sync] 开闸后清回填标记失败（下次登录仍会重试）: {}", cleared.error().message());
}

AppResult<bool> set_sensitive_plaintext_v2(const SharedPool& shared, bool enabled) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (!is_main_account_role(*role)) return fail(AppError::forbidden(kMainAccountOnly));
  std::string base = without_trailing_slashes(cloud_base_url());
  std::string token = current_jwt_token();
  if (token.empty()) return fail(AppError::unknown("登录凭据不可用，请重新登录后再试"));

  nlohmann::json body = {{"enabled", enabled}};
  http::Request request{"PUT", base + "/api/v1/tenant-features/sensitive-plaintext-v2",
                        {bearer_header(token), {"Content-Type", "application/json"}}, body.dump(), kCloudCallTimeout};
  auto response = http::shared_http_client().send(request);
  if (!response) return fail(AppError::http("写入租户特性请求失败: " + response.error().message));
  if (!response->ok()) {
    // The code in the body decides, whatever the HTTP status, and gives the same text as the local
    // role check.
    if (cloud_error_code(response->body) == std::optional<std::string>("FORBIDDEN"))
      return fail(AppError::forbidden(kMainAccountOnly));
    return fail(AppError::http(fmt::format("云端拒绝写入租户特性 (HTTP {}): {}", response->status, response->body)));
  }
  // Reached only on a success answer. Cache failures are just logged, so the command still answers
  // `enabled`.
  cache_tenant_sensitive_switch(&*pool, enabled);
  log::info(kLog, "[Sync] 租户开关已{}（云端已改，各设备随握手生效）", enabled ? "开启" : "关闭");
  return enabled;
}

void register_tenant_feature_commands(Catalogue& catalogue) {
  catalogue.add("set_sensitive_plaintext_v2", CommandKind::Task, [](CommandCall& call) {
    auto enabled = call.args.required<bool>("enabled");
    return reply_with(set_sensitive_plaintext_v2(call.shared_pool(), enabled));
  });
}

}  // namespace corvalen
