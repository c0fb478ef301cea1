/*
 * Keeps two process-wide records, the login token and the cloud-confirmed identity, and answers
 * who is logged in and what they may do. The token is read from the credential store on first use
 * and then served from memory; its claims supply ids, while the role comes only from the identity
 * record, so set_verified_identity has to run before require_admin can pass. A role check sends
 * the token to the cloud and sorts the reply into three outcomes. An endorsement ties a role to a
 * token's digest and a time, so that the role can be restored later without asking the cloud.
 */
#include "domain/identity.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "domain/http.hpp"
#include "domain/identity/endorsement_store.hpp"
#include "domain/identity/role_check.hpp"
#include "platform/credential_store.hpp"
#include "utils/crypto.hpp"
#include "models/json_reader.hpp"
#include "models/matchmaker.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::domain::identity";

struct TokenCache {
  std::mutex mutex;
  std::optional<std::string> token;
};

struct IdentityState {
  std::mutex mutex;
  std::optional<VerifiedIdentity> identity;
};

// The cache and the identity state are function-local statics: each is built on the first call,
// with thread-safe initialization, so use during another file's static initialization doesn't
// depend on construction order.
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

IdentityState& identity_state() {
  static IdentityState state;
  return state;
}

// Reads an integer member without wrapping. Missing keys, texts and fractions give none.
std::optional<std::int64_t> int64_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. 9223372036854775808, one above INT64_MAX, would otherwise turn negative in the
  // conversion; here it gives none.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::uint64_t epoch_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Saving and restoring an endorsement must use the same digest: a change here makes every stored
// endorsement fail its token comparison. The record holds this hex text instead of the token
// itself.
std::string token_digest(std::string_view token) {
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(token)));
}

}  // namespace

// ---- login token --------------------------------------------------------------------------------

std::string current_jwt_token() {
  // The environment is read on each call and never put in the cache. A value that is not valid
  // UTF-8 is passed over in favour of the stored token.
  if (const char* env = std::getenv("SYNC_JWT_TOKEN"); env && *env && crypto::is_valid_utf8(env)) return env;
  auto token = read_auth_token();
  return token ? *token : std::string();
}

// The lock is released while the credential store is read, so a slow store doesn't block other
// users of the cache; two threads that both find it empty may both read the store. Only a success
// is cached, so after a failure the next call asks the store again.
AppResult<std::string> read_auth_token() {
  auto& cache = token_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.token) return *cache.token;
  }
  auto entry = platform::credential_store().entry(kSystemCredentialService, kAuthTokenEntry);
  if (!entry) return fail(AppError::unknown("访问密钥环失败: " + entry.error().message));
  auto secret = entry->get_password();
  if (!secret) {
    // A missing entry means nobody has logged in; other store errors get a different text, so a
    // temporary failure doesn't read as a logout.
    if (secret.error().no_entry()) return fail(AppError::unknown("未登录：找不到认证凭据"));
    return fail(AppError::unknown("系统密钥链临时不可用，无法读取认证凭据: " + secret.error().message));
  }
  std::lock_guard lock(cache.mutex);
  cache.token = *secret;
  return *secret;
}

AppResult<nlohmann::json> decode_jwt_claims(std::string_view token) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are accepted. For "aa.bbb.cc" the dots are at 2 and 6, so the payload is the
  // 3 characters from position 3, "bbb".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail(AppError::unknown("无效的 JWT 格式"));
  auto payload = crypto::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return fail(AppError::unknown("JWT payload 解码失败: " + payload.error()));
  auto claims = json_text::parse(crypto::as_string(*payload));
  if (!claims) return fail(AppError::unknown("JWT payload JSON 解析失败: " + claims.error().message));
  return std::move(*claims);
}

// The second spelling is also tried when "matcherDbId" is present but unusable, for example a text
// instead of a number.
std::optional<std::int64_t> account_id_claim(const nlohmann::json& claims) {
  if (!claims.is_object()) return std::nullopt;
  if (auto id = int64_member(claims, "matcherDbId")) return id;
  return int64_member(claims, "matcher_db_id");
}

AppResult<std::int64_t> current_matcher_db_id() {
  // The token's claim is consulted only when there is no identity record or the record has no
  // account id.
  if (auto identity = verified_identity(); identity && identity->matcher_db_id) return *identity->matcher_db_id;
  auto token = read_auth_token();
  if (!token) return fail(token.error());
  auto claims = decode_jwt_claims(*token);
  if (!claims) return fail(claims.error());
  if (auto id = account_id_claim(*claims)) return *id;
  return fail(AppError::unknown("JWT 中缺少 matcherDbId 字段，请重新登录"));
}

std::optional<std::string> current_user_id() {
  auto token = read_auth_token();
  if (!token) return std::nullopt;
  auto claims = decode_jwt_claims(*token);
  if (!claims || !claims->is_object()) return std::nullopt;
  // An "id" that is not a text doesn't end the search; "sub" is tried next.
  for (const char* key : {"id", "sub"}) {
    auto it = claims->find(key);
    if (it != claims->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

void cache_auth_token(std::string token) {
  auto& cache = token_cache();
  std::lock_guard lock(cache.mutex);
  cache.token = std::move(token);
}

void set_verified_identity(VerifiedIdentity identity) {
  auto& state = identity_state();
  std::lock_guard lock(state.mutex);
  state.identity = std::move(identity);
}

// Returns a copy made under the lock, so a caller keeps a consistent id and role even if another
// thread replaces or clears the record meanwhile.
std::optional<VerifiedIdentity> verified_identity() {
  auto& state = identity_state();
  std::lock_guard lock(state.mutex);
  return state.identity;
}

// ---- roles and gates --------------------------------------------------------------------------

AppResult<std::string> current_verified_role() {
  auto identity = verified_identity();
  if (!identity) return fail(AppError::forbidden("角色未经过云端校验，请重新登录"));
  return identity->role;
}

bool is_staff_role(std::string_view role) { return text::ascii_iequals(role, "staff"); }

bool is_admin_role(std::string_view role) { return text::ascii_iequals(role, "admin"); }

// A role text that parse_role doesn't know returns the parse error, not the permission failure.
AppResult<void> require_admin_role(std::string_view role, std::string_view operation) {
  auto parsed = models::parse_role(role);
  if (!parsed) return fail(parsed.error());
  if (*parsed == models::Role::Admin) return {};
  return fail(AppError::unknown(
      fmt::format("权限不足：操作 '{}' 需要管理员权限，当前角色为 {}", operation, "Staff")));
}

AppResult<void> require_admin(std::string_view operation) {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  return require_admin_role(*role, operation);
}

AppResult<void> require_admin_or_self(std::int64_t target_account, std::string_view operation) {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  // The admin result is kept so that a caller who is neither administrator nor the target gets the
  // permission failure, even when the own id could not be read. Without a verified role the
  // function has already returned, so the self check is not reached.
  auto admin = require_admin_role(*role, operation);
  if (admin) return {};
  if (auto me = current_matcher_db_id(); me && *me == target_account) return {};
  return admin;
}

std::expected<void, std::string> require_own_account(std::int64_t account_id, std::string_view action) {
  auto identity = verified_identity();
  // An empty account id never equals a number, so an identity without one is refused and shown as
  // "未登录". Unlike current_matcher_db_id, this doesn't fall back to the token's claim.
  if (identity && identity->matcher_db_id == account_id) return {};
  return std::unexpected(fmt::format("只能为当前登录的账号{}（matchmakerId={}，当前账号={}）", action, account_id,
                                     identity && identity->matcher_db_id ? std::to_string(*identity->matcher_db_id)
                                                                         : std::string("未登录")));
}

// Each block drops its lock before the next step, so the two mutexes are never nested and none is
// held during the credential store call. The login token's own store entry is not removed here:
// while it exists, the next read_auth_token fills the cache from it again.
void clear_identity_cache() {
  {
    auto& cache = token_cache();
    std::lock_guard lock(cache.mutex);
    cache.token.reset();
  }
  {
    auto& state = identity_state();
    std::lock_guard lock(state.mutex);
    state.identity.reset();
  }
  delete_role_endorsement();
}

// ---- verification with the cloud --------------------------------------------------------------

CloudRoleCheck verify_role_with_cloud(std::string_view token) {
  using Outcome = CloudRoleCheck::Outcome;
  http::Request request{"GET", cloud_base_url() + "/api/user/identity", {bearer_header(token)}, "",
                        identity_time_limit()};
  auto response = http_client().send(request);
  // Unreachable means there is no usable verdict, while Rejected means the cloud answered and gave
  // no role. Callers can tell the two apart only by this outcome, so a transport failure must not
  // become Rejected.
  if (!response) return {Outcome::Unreachable, "", "身份校验请求失败: " + response.error().message};
  return read_role_check_reply(response->status, response->body);
}

CloudRoleCheck read_role_check_reply(long status, std::string_view body_text) {
  using Outcome = CloudRoleCheck::Outcome;
  if (status == 200) {
    auto parsed = json_text::parse(body_text);
    if (!parsed) return {Outcome::Unreachable, "", "身份校验响应无法解析: " + parsed.error().message};
    nlohmann::json body = std::move(*parsed);
    auto role = body.is_object() ? body.find("role") : body.end();
    // For a body that is not an object, `role` is only the end iterator; the tests run left to
    // right, so it is not dereferenced.
    if (!body.is_object() || role == body.end() || !role->is_string() || role->get<std::string>().empty())
      return {Outcome::Rejected, "", "云端未返回有效角色"};
    return {Outcome::Role, role->get<std::string>(), ""};
  }
  if (status == 401 || status == 403)
    return {Outcome::Rejected, "", fmt::format("云端拒绝了该凭据（HTTP {}）", http::status_text(status))};
  if (status == 404 || status == 501)
    return {Outcome::Unreachable, "",
            fmt::format("云端未部署身份端点（HTTP {}）—— 检查 cloud-proxy 的部署顺序", http::status_text(status))};
  return {Outcome::Unreachable, "", fmt::format("身份校验异常: HTTP {}", status)};
}

// ---- role endorsement -------------------------------------------------------------------------

void save_role_endorsement(std::string_view token, std::string_view role) {
  // nlohmann::json keeps members in byte order, which is the stored form's order.
  nlohmann::json record = {
      {"token_hash", token_digest(token)}, {"role", role}, {"endorsed_at", epoch_seconds_now()}};
  store_role_endorsement(record.dump());
}

std::optional<std::string> restore_role_from_endorsement(std::string_view token) {
  return restore_role_from_endorsement(token, epoch_seconds_now());
}

// Anything that doesn't fit, from an absent record to a wrong field type, gives none without an
// error. The role comes back exactly as stored.
std::optional<std::string> restore_role_from_endorsement(std::string_view token, std::uint64_t now_seconds) {
  auto stored = load_role_endorsement();
  if (!stored) return std::nullopt;
  auto value = models::json_reader::parse_strict(*stored);
  if (!value) return std::nullopt;
  auto record = models::json_reader::Record::of(*value, "struct RoleEndorsement");
  if (!record) return std::nullopt;
  auto hash = record->text({"token_hash"});
  auto role = record->text({"role"});
  auto at = record->member({"endorsed_at"});
  if (!hash || !role || !at) return std::nullopt;
  std::uint64_t endorsed_at = 0;
  // A record without a time keeps 0, which makes its age the whole time since 1970 and so expired
  // under a normal clock.
  if (*at) {
    if (!(*at)->is_number_unsigned()) return std::nullopt;
    endorsed_at = (*at)->get<std::uint64_t>();
  }
  // Compared before the age, so a record left by another token is dropped without the expiry
  // warning.
  if (*hash != token_digest(token)) return std::nullopt;
  // The subtraction is unsigned; a stamp later than `now_seconds` counts as age 0 instead of
  // wrapping to a huge number. An age of exactly 604800 still passes.
  std::uint64_t age = now_seconds > endorsed_at ? now_seconds - endorsed_at : 0;
  if (age <= kEndorsementMaxAgeSeconds) return *role;
  // Whole days by integer division: an age of 700000 seconds is logged as 8 days against 7.
  log::warn(kLog, "[RBAC] 本地角色背书已过期（{} 天 > {} 天），需联网重新校验", age / 86400,
            kEndorsementMaxAgeSeconds / 86400);
  return std::nullopt;
}

}  // namespace corvalen
