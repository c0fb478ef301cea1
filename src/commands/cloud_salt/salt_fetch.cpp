/*
 * Obtains the account's salt over one HTTP GET and installs it for the process. A request builder,
 * a strict body parser and a store step are shared by two callers: the command, which turns 401
 * and 403 into status values and records events, and the quiet refresh, which only logs and
 * returns a bool. Both run in the same order: send, parse, store, then update the tenant switch,
 * so a reply that fails to parse or store never reaches the switch.
 */
#include "commands/cloud_salt/salt_fetch.hpp"

#include <fmt/format.h>

#include "commands/cloud_salt/device_id.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/security_report.hpp"
#include "commands/tenant_features/tenant_features.hpp"
#include "domain/audit.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "platform/paths.hpp"
#include "keys/master_key.hpp"
#include "models/json_reader.hpp"
#include "runtime/task_owner.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::cloud_salt";
constexpr const char* kSaltPath = "/api/v1/auth/db-salt";

// An unknown code, or none at all, falls through to "device_forbidden", because an empty optional
// compares unequal to every literal.
std::string_view device_error_of(const std::optional<std::string>& code) {
  if (code == "DEVICE_NOT_REGISTERED" || code == "NO_SALT_SEED") return "device_not_registered";
  if (code == "DEVICE_LIMIT_REACHED") return "device_limit";
  return "device_forbidden";
}

// The audit row (when a database is open) and the security report of one fetch; both run on
// their own and never delay or fail the fetch.
void record_fetch_event(const std::optional<db::PoolHandle>& pool, const std::string& base, const std::string& token,
                        const char* type, const nlohmann::ordered_json& payload) {
  if (pool) post_audit_event(*pool, type, std::nullopt, std::nullopt, payload);
  // The dump and re-parse converts the ordered JSON into the plain JSON type that the report
  // takes. Unlike the audit row, the report does not depend on an open database.
  report_security_event(base, token, type, nlohmann::json::parse(payload.dump()));
}

}  // namespace

std::expected<SaltResponse, std::string> parse_salt_response(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct SaltResponse");
  if (!r) return std::unexpected(r.error());
  SaltResponse out;
  auto salt = r->text({"salt"});
  if (!salt) return std::unexpected(salt.error());
  auto expires = r->text({"expires_at"});
  if (!expires) return std::unexpected(expires.error());
  auto revoked = r->optional_boolean({"revoked"});
  if (!revoked) return std::unexpected(revoked.error());
  auto features = r->member({"tenant_features"});
  if (!features) return std::unexpected(features.error());
  // A missing or null tenant_features leaves the switch empty, while an object without the flag
  // gives false, so the two cases stay distinguishable for the code that caches the switch.
  if (*features && !(*features)->is_null()) {
    auto f = models::json_reader::Record::of(**features, "struct TenantFeatures");
    if (!f) return std::unexpected(f.error());
    auto on = f->member({"sensitive_plaintext_v2"});
    if (!on) return std::unexpected(on.error());
    // A flag of another type, such as 1 or "true", fails the whole reply, so its salt is not
    // stored either.
    if (*on && !(*on)->is_boolean()) return std::unexpected(models::json_reader::invalid_type(**on, "a boolean"));
    out.sensitive_plaintext_v2 = *on ? (*on)->get<bool>() : false;
  }
  out.salt = *salt;
  out.expires_at = *expires;
  out.revoked = *revoked;
  return out;
}

// Both text fields are decoded and checked before anything is written, so a malformed salt or
// expiry leaves the cached salt untouched.
AppResult<std::pair<crypto::Key32, SaltClock::time_point>> store_cloud_salt(
    const SaltResponse& reply, const std::optional<std::filesystem::path>& folder) {
  auto bytes = crypto::hex_decode(reply.salt);
  if (!bytes) return fail(AppError::crypto("salt hex 解码失败: " + bytes.error()));
  crypto::SecretBytes raw(std::move(*bytes));
  // Hex packs two digits into a byte: 64 digits give the 32 bytes needed, while 62 decode cleanly
  // to 31 and are refused here, before the key is built from them.
  if (raw.view().size() != crypto::Key32::kSize) return fail(AppError::crypto("salt 必须是 32 字节"));
  auto expires = timefmt::parse_rfc3339(reply.expires_at);
  if (!expires)
    return fail(AppError::unknown(
        fmt::format("expires_at 解析失败: input is not an RFC 3339 date-time with offset: {}", reply.expires_at)));
  crypto::Key32 salt(raw.view());
  if (auto r = store_cached_salt(salt, *expires); !r) return fail(r.error());
  // Runs only once the process cache has accepted the salt, so a salt refused there never reaches
  // the file.
  if (folder) (void)write_salt_disk_cache(*folder, salt, *expires, salt_bound_account());
  return std::pair{salt, *expires};
}

http::Request fetch_db_salt_request(std::string_view base_url, std::string_view token,
                                    const std::optional<std::string>& device_id) {
  // The path constant brings its own leading "/", so one left on the base would double it.
  http::Request request{"GET", without_trailing_slashes(base_url) + kSaltPath, {bearer_header(token)}, "",
                        kCloudCallTimeout};
  if (device_id) request.headers.emplace_back("X-Device-Id", *device_id);
  return request;
}

AppResult<CloudSaltStatus> fetch_cloud_salt(const SharedPool& shared, const std::string& api_base_url,
                                            const std::string& auth_token) {
  auto pool_result = get_pool(shared);
  // Having no open database is not an error: the audit row is skipped and the switch is cached
  // with a null pool.
  std::optional<db::PoolHandle> pool;
  if (pool_result) pool = *pool_result;
  std::optional<std::string> device_id;
  if (auto id = device_id_or_create()) {
    device_id = *id;
  } else {
    log::error(kLog, "[salt] get_device_id() returned None in fetch_cloud_salt — X-Device-Id header will be missing!");
  }

  auto response = http::shared_http_client().send(fetch_db_salt_request(api_base_url, auth_token, device_id));
  // No response arrived at all, so nothing is known about the salt and the cached one stays.
  if (!response) {
    nlohmann::ordered_json payload = {{"error", response.error().message}};
    record_fetch_event(pool, api_base_url, auth_token, "salt.fetch.failure", payload);
    return fail(AppError::http("获取 cloud_salt 请求失败: " + response.error().message));
  }

  if (response->ok()) {
    auto reply = parse_salt_response(response->body);
    if (!reply) return fail(AppError::http("解析 cloud_salt 响应失败: " + reply.error()));
    // Without an app data directory the folder stays empty and the salt is kept in memory only.
    std::optional<std::filesystem::path> folder;
    if (auto dir = platform::app_data_dir()) folder = *dir;
    if (auto stored = store_cloud_salt(*reply, folder); !stored) return fail(stored.error());
    cache_tenant_sensitive_switch(pool ? &*pool : nullptr, reply->sensitive_plaintext_v2);
    bool revoked = reply->revoked.value_or(false);
    record_fetch_event(pool, api_base_url, auth_token, "salt.fetch", {{"revoked", revoked}});
    return CloudSaltStatus{true, false, revoked, reply->expires_at, std::nullopt};
  }

  auto code = cloud_error_code(response->body);
  // The cache is emptied before the status is returned, and a failure to empty it replaces that
  // status with an error. Code "SALT_REVOKED" sets the third field; a different or missing code
  // sets the second, never both.
  if (response->status == 401) {
    if (auto r = clear_cached_salt(); !r) return fail(r.error());
    bool revoked = code == "SALT_REVOKED";
    return CloudSaltStatus{false, !revoked, revoked, std::nullopt, std::nullopt};
  }
  // A refusal of the device does not clear the cached salt, unlike 401.
  if (response->status == 403) {
    log::warn(kLog, "[salt] 403 from db-salt: device_id={}, body={}", device_id.value_or("（无）"), response->body);
    return CloudSaltStatus{false, false, false, std::nullopt, std::string(device_error_of(code))};
  }
  return fail(AppError::http(fmt::format("获取 cloud_salt 失败 (HTTP {}): {}", response->status, response->body)));
}

// Each failure returns false before the switch is touched, and no audit or security event is
// recorded on this path.
bool refresh_cloud_salt(const db::PoolHandle& pool) {
  std::string token = current_jwt_token();
  if (token.empty()) return false;
  std::optional<std::string> device_id;
  if (auto id = device_id_or_create()) device_id = *id;
  auto request = fetch_db_salt_request(cloud_base_url(), token, device_id);
  // In an account task (the republish) a logout breaks the request off.
  request.stop = runtime::current_stop_token();
  auto response = http::shared_http_client().send(request);
  if (!response) {
    log::warn(kLog, "[salt] 自愈刷新失败（网络）: {}", response.error().message);
    return false;
  }
  // Here even a 401 leaves the cached salt in place, whereas the command clears it.
  if (!response->ok()) {
    log::warn(kLog, "[salt] 自愈刷新被拒: HTTP {}", response->status);
    return false;
  }
  auto reply = parse_salt_response(response->body);
  if (!reply) {
    log::warn(kLog, "[salt] 自愈刷新：响应解析失败");
    return false;
  }
  if (auto stored = store_cloud_salt(*reply, crypto::get_crypto_data_dir()); !stored) {
    log::warn(kLog, "[salt] 自愈刷新：响应不可用（{}），保留现有盐", stored.error().to_string());
    return false;
  }
  cache_tenant_sensitive_switch(&pool, reply->sensitive_plaintext_v2);
  log::info(kLog, "[salt] 自愈刷新成功");
  return true;
}

void register_salt_fetch_commands(Catalogue& catalogue) {
  // Registered as a task because the call blocks while the request is outstanding.
  catalogue.add("fetch_cloud_salt", CommandKind::Task, [](CommandCall& call) {
    auto base = call.args.required<std::string>("apiBaseUrl");
    auto token = call.args.required<std::string>("authToken");
    return reply_with(fetch_cloud_salt(call.shared_pool(), base, token));
  });
}

}  // namespace corvalen
