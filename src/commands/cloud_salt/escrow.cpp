/*
 * Moves the master key between this installation and the cloud's escrow, and uses escrowed keys to
 * make a restored database's contact values readable here. Recovery requests go through
 * post_recovery, whose failures carry a reason and become an AppError once a command gives up.
 * Device registration is tried before a recovery, and its failure is only logged, so the
 * recovery's own answer decides. Re-sealing first runs reseal_rows with the local key, asks the
 * cloud when values stay unopened, then runs it again with one foreign key after another. Rows are
 * written one by one, so work done before a failure stays.
 */
#include "commands/cloud_salt/escrow.hpp"

#include <fmt/format.h>

#include "commands/ai_common/proxy.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/cloud_salt/devices.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "domain/http.hpp"
#include "domain/salt.hpp"
#include "domain/sensitive.hpp"
#include "keys/escrow_recovery.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "models/json_reader.hpp"
#include "models/member.hpp"
#include "runtime/task_owner.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <vector>

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::cloud_salt";

constexpr std::string_view kRecoverDeviceForbidden = "设备验证失败，请先注册当前设备";
constexpr std::string_view kRecoverEscrowNotFound =
    "服务端未找到密钥托管记录，无法从服务器恢复。请尝试重新登录或联系技术支持。";
// The limit in this sentence is fixed text; the actual wait, when the cloud names one, travels
// separately in `retry_after`.
constexpr std::string_view kRecoverRateLimited = "恢复请求过于频繁，请稍后再试（限制：每小时 3 次）";

AppResult<std::filesystem::path> registered_data_dir() {
  auto dir = crypto::get_crypto_data_dir();
  // An unset directory ends the command here, before the key layer is given a path.
  if (!dir) return fail(AppError::unknown("app_data_dir 未初始化"));
  return *dir;
}

// Why a recovery request failed: `reason` is one of the recovery reasons of escrow.hpp for the
// answers the page acts on (403, 404, 429), empty for the others; `text` is the user's sentence.
struct EscrowFetchFailure {
  // A view, not a copy: it is set from the constants of escrow.hpp, which live as long as the
  // program. Text built at run time would dangle here.
  std::string_view reason;
  std::optional<std::chrono::seconds> retry_after;  // the wait a rate-limited answer named
  std::string text;

  // An ordinary failure has an empty reason and so matches none of the three constants.
  bool is(std::string_view r) const { return reason == r; }
  // The command's failure: the text with its reason beside it.
  AppError to_error() && {
    // Moves the text out, so the failure is spent afterwards; callers show this by writing
    // std::move(...).to_error(). The reason is copied into a string of its own. `retry_after` does
    // not go into the error, so a caller that needs the wait must read it from the failure itself.
    AppError e = AppError::crypto(std::move(text));
    return reason.empty() ? e : std::move(e).with_reason(std::string(reason));
  }
};

// A Retry-After header in its seconds form (the date form is not used by the cloud); none when
// absent or unreadable.
std::optional<std::chrono::seconds> retry_after_of(const http::Response& response) {
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  std::string_view v = text::trim(*value);
  // With digits alone and at most nine of them, stoll below can neither throw nor overflow: "120"
  // gives 120 seconds and "999999999" still passes, while "-5", "1.5", a date or a ten-digit
  // number gives none.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::chrono::seconds(std::stoll(std::string(v)));
}

// POST {base}/api/v1/escrow/master-key/{path}: the cloud's answer body, or a failure text.
std::expected<std::string, EscrowFetchFailure> post_recovery(std::string_view base_url, std::string_view token,
                                                             std::string_view device_id, std::string_view path) {
  // The same body serves both recovery paths, "recover" and "recover-all"; they differ in the
  // address and in the shape of the answer.
  crypto::RecoverRequestBody body{"keychain_and_backup_lost"};
  http::Request request{"POST",
                        fmt::format("{}/api/v1/escrow/master-key/{}", base_url, path),
                        {bearer_header(token), {"X-Device-Id", std::string(device_id)}, {"Content-Type", "application/json"}},
                        body.to_json().dump(),
                        std::nullopt};
  auto response = http::shared_http_client().send(request);
  // Leaves the wait empty. The 429 case below builds its failure by hand because it is the one
  // that has a wait to pass on.
  auto failure = [](std::string text, std::string_view reason = {}) {
    return std::unexpected(EscrowFetchFailure{reason, std::nullopt, std::move(text)});
  };
  // No answer arrived at all, so there is no status to judge and the failure has no reason.
  if (!response) return failure("恢复 master key 请求失败: " + response.error().message);
  // These three statuses are taken before the general check so that the user gets a fixed sentence
  // and the page a reason. Another failing status, such as 500, shows its status text and body
  // instead, with no reason.
  switch (response->status) {
    case 403: return failure(std::string(kRecoverDeviceForbidden), kRecoveryDeviceForbidden);
    case 404: return failure(std::string(kRecoverEscrowNotFound), kRecoveryEscrowNotFound);
    case 429:
      return std::unexpected(
          EscrowFetchFailure{kRecoveryRateLimited, retry_after_of(*response), std::string(kRecoverRateLimited)});
    default: break;
  }
  if (!response->ok())
    return failure(fmt::format("恢复 master key 失败 ({}): {}", http::status_text(response->status), response->body));
  // The body holds the key as text. Moving it out leaves no second full copy in the response, so
  // the callers' wipe reaches the text that was received.
  return std::move(response->body);
}

// The account's current escrowed key.
std::expected<RecoverResponse, EscrowFetchFailure> fetch_escrowed_master_key(std::string_view base_url,
                                                                             std::string_view token,
                                                                             std::string_view device_id) {
  auto body = post_recovery(base_url, token, device_id, "recover");
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = parse_recover_response(*body);
  // Wiped before the parse result is looked at, so that both the failing and the successful path
  // clear it. The parsed reply has its own strings and is not affected.
  crypto::wipe(*body);
  if (!reply) return std::unexpected(EscrowFetchFailure{{}, std::nullopt, "解析恢复响应失败: " + reply.error()});
  return std::move(*reply);
}

// Every key the account has escrowed, newest first.
std::expected<std::vector<RecoverResponse>, EscrowFetchFailure> fetch_every_escrowed_master_key(
    std::string_view base_url, std::string_view token, std::string_view device_id) {
  auto body = post_recovery(base_url, token, device_id, "recover-all");
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = parse_recover_all_response(*body);
  // As for the single key, the raw answer is cleared on both paths. An empty `keys` array is a
  // success here and gives an empty vector; the caller decides what that means.
  crypto::wipe(*body);
  if (!reply) return std::unexpected(EscrowFetchFailure{{}, std::nullopt, "解析恢复响应失败: " + reply.error()});
  return std::move(*reply);
}

// The escrowed key is then kept by the key layer; the failure, with its reason, otherwise.
std::expected<void, EscrowFetchFailure> recover_master_key_from_escrow(std::string_view base_url,
                                                                       std::string_view token,
                                                                       std::string_view device_id,
                                                                       const std::filesystem::path& data_dir) {
  auto reply = fetch_escrowed_master_key(base_url, token, device_id);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The key is handed over together with the hash the cloud gave for it. A refusal by the key
  // layer is a local failure, so it has no reason for the page to act on.
  auto adopted = crypto::adopt_recovered_master_key(reply->master_key, reply->master_key_hash, data_dir);
  if (!adopted) return std::unexpected(EscrowFetchFailure{{}, std::nullopt, std::move(adopted.error())});
  return {};
}

// The base address of the open account's settings (the command needs an open account).
AppResult<std::string> open_account_base_url(const db::PoolHandle& pool) {
  // Unlike recover_master_key, this has no default address to fall back on: settings that cannot
  // be read end the command.
  auto configured = get_proxy_base_url(pool);
  if (!configured) return fail(AppError::unknown("获取代理服务器配置失败: " + configured.error()));
  return *configured;
}

// The phone_hash or wechat_hash (`key`) of a row whose contact values `opened` holds as this
// installation opens them: a value it cannot open keeps the stored hash, an empty or absent one has
// none. Fails with the hash's failures (the pepper).
AppResult<std::optional<std::string>> hash_as_opened(const nlohmann::json& opened, std::string_view key,
                                                     const std::optional<std::string>& stored, std::int64_t owner) {
  auto it = opened.find(key);
  // None is returned as a value, not as a failure: if the row is then written, its hash column
  // becomes NULL. A number or null in the field is treated like an absent one.
  if (it == opened.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  const std::string& plain = it->get_ref<const std::string&>();
  // Hashing the marker would give unrelated rows of one owner the same wrong hash. Keeping the
  // stored one also means this field alone does not cause a write.
  if (plain == models::kUnreadableMarker) return stored;
  auto hash = contact_hash(key, plain, owner);
  if (!hash) return fail(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

// Re-seals, row by row, the contact values that only `foreign` opens, and makes the phone and
// WeChat hashes of each row again from its values as this installation opens them (a restored
// backup's hashes are those of the computer that made it). Each row's write is guarded by its
// sensitive revision and its stored profile, so that a row written meanwhile keeps what its write
// stored (its values are the newer ones). Ends, failing, when the account's work is asked to stop.
AppResult<ResealRestoredReport> reseal_rows(const db::PoolHandle& pool, crypto::KeyCustody& foreign) {
  // `profile` keeps the text exactly as read, because the update later compares it with the stored
  // text and writes it back when only hashes changed.
  struct Row {
    std::int64_t id;
    std::int64_t owner;
    std::string profile;
    std::int64_t revision;
    std::optional<std::string> phone_hash;
    std::optional<std::string> wechat_hash;
  };
  std::vector<Row> rows;
  {
    // The inner block gives the statement and connection back before the slow part, the decrypting
    // and hashing, begins. The rows are therefore a snapshot, which is why each update needs its
    // guard.
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    // The owner's id goes into both the field encryption and the hashes, so a row without one
    // cannot be handled.
    auto st = (*conn)->prepare(
        "SELECT id, matchmaker_id, extra_profile, sensitive_revision, phone_hash, wechat_hash FROM members "
        "WHERE extra_profile IS NOT NULL AND matchmaker_id IS NOT NULL");
    if (!st) return fail(AppError::database(st.error()));
    while (true) {
      auto row = st->step();
      // Two separate results: a failed step is an error, while a successful step holding false is
      // the end of the rows.
      if (!row) return fail(AppError::database(row.error()));
      if (!*row) break;
      rows.push_back({st->get_int(0), st->get_int(1), st->get_text(2), st->get_int(3), st->get_opt_text(4),
                      st->get_opt_text(5)});
    }
  }
  ResealRestoredReport report;
  for (Row& row : rows) {
    // Asked once per row, before its work starts. Rows already written stay written, and since
    // their values now open with the local key, a later run does not need to seal them again.
    if (runtime::cancel_requested()) return fail(AppError::unknown("登录已结束，联系方式未读取完"));
    auto profile = json_text::parse_stored_or_discarded(row.profile);
    // Text that does not parse, or parses to something other than an object, is left untouched and
    // adds nothing to the counts.
    if (!profile.is_object()) continue;
    // Changes `profile` in place, so this must come before the hashing below: a value sealed again
    // here can then be opened with the local key and hashed in the same pass.
    auto done = reseal_foreign_sensitive_fields(profile, row.owner, foreign);
    // The two values are decrypted in a separate object. Decrypting `profile` itself would put
    // plaintext into the text that may be written to the database.
    nlohmann::json opened = nlohmann::json::object();
    for (const char* key : {"phone", "wechat"}) {
      if (auto it = profile.find(key); it != profile.end()) opened[key] = *it;
    }
    decrypt_sensitive_fields(opened, row.owner);
    auto phone = hash_as_opened(opened, "phone", row.phone_hash, row.owner);
    if (!phone) return fail(phone.error());
    auto wechat = hash_as_opened(opened, "wechat", row.wechat_hash, row.owner);
    if (!wechat) return fail(wechat.error());
    // Compared as optionals, so a hash that appears where there was NULL, or the reverse, counts
    // as a change too.
    const bool rehashed = *phone != row.phone_hash || *wechat != row.wechat_hash;
    // Nothing to store, so the row is not written; what stayed unopened must still be counted,
    // since that count decides whether another key is tried.
    if (done.resealed == 0 && !rehashed) {
      report.still_unreadable += done.still_unreadable;
      continue;
    }
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    auto st = (*conn)->prepare(
        "UPDATE members SET extra_profile = ?, phone_hash = ?, wechat_hash = ? "
        "WHERE id = ? AND sensitive_revision = ? AND extra_profile = ?");
    if (!st) return fail(AppError::database(st.error()));
    // When only hashes changed, the original text is written back byte for byte; dumping the
    // parsed object could reorder its members.
    st->bind(1, done.resealed > 0 ? profile.dump() : row.profile);
    st->bind(2, *phone);
    st->bind(3, *wechat);
    st->bind(4, row.id);
    st->bind(5, row.revision);
    st->bind(6, row.profile);
    if (auto r = st->run(); !r) return fail(AppError::database(r.error()));
    // The guard matched no row, so nothing of this pass was stored. With 2 values re-sealed and 1
    // unopened, 3 are added to the unreadable count and 0 to the re-sealed one.
    if ((*conn)->changes() == 0) {
      // Written meanwhile: what it did not write stays as unopened as it was.
      report.still_unreadable += done.still_unreadable + done.resealed;
      continue;
    }
    report.still_unreadable += done.still_unreadable;
    report.resealed += done.resealed;
    // Counts the row once, even when both its phone and its WeChat hash changed.
    if (rehashed) ++report.reindexed;
  }
  return report;
}

}  // namespace

namespace {

// Shared by the single answer and by each entry of the list, so both are held to the same rules.
// The first member that fails ends the reading with its text.
std::expected<RecoverResponse, std::string> read_recover_entry(const nlohmann::json& value) {
  auto r = models::json_reader::Record::of(value, "struct RecoverResponse");
  if (!r) return std::unexpected(r.error());
  auto key = r->text({"master_key"});
  if (!key) return std::unexpected(key.error());
  auto hash = r->text({"master_key_hash"});
  if (!hash) return std::unexpected(hash.error());
  return RecoverResponse{std::move(*key), std::move(*hash)};
}

}  // namespace

std::expected<RecoverResponse, std::string> parse_recover_response(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  return read_recover_entry(*value);
}

std::expected<std::vector<RecoverResponse>, std::string> parse_recover_all_response(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct RecoverAllResponse");
  if (!r) return std::unexpected(r.error());
  // A failed lookup and an absent member are told apart: the first is an error of its own, the
  // second comes back as a null pointer and is checked below before it is followed.
  auto keys = r->member({"keys"});
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return std::unexpected(std::string("missing field `keys`"));
  if (!(*keys)->is_array()) return std::unexpected(std::string("invalid type: `keys` is not an array"));
  std::vector<RecoverResponse> out;
  for (const auto& entry : **keys) {
    auto read = read_recover_entry(entry);
    if (!read) {
      // One bad entry rejects the whole answer. If the third is bad, the two keys already read are
      // wiped before the vector is freed.
      for (auto& k : out) crypto::wipe(k.master_key);
      return std::unexpected(read.error());
    }
    out.push_back(std::move(*read));
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> read_escrow_status(std::string_view body) {
  // Parsed in order, so that the members reach the page in the order the cloud sent them.
  auto read = json_text::parse_ordered(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

AppResult<void> upload_master_key_escrow(const std::string& api_base_url, const std::string& auth_token,
                                         std::int64_t matcher_db_id) {
  // The device id, the directory and the key are obtained before the request, so a local failure
  // sends nothing to the cloud.
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  auto dir = registered_data_dir();
  if (!dir) return fail(dir.error());
  auto key = crypto::get_or_restore_master_key(*dir);
  if (!key) {
    // Told apart from other key failures because there is no key here to upload; the key has to be
    // recovered first.
    if (key.error().kind == crypto::MasterKeyError::Kind::NeedsCloudRecovery)
      return fail(AppError::crypto("主密钥丢失，无法上传托管"));
    return fail(AppError::crypto(key.error().to_string()));
  }
  auto uploaded = upload_master_key_to_escrow(api_base_url, auth_token, *device_id, *key, matcher_db_id);
  if (!uploaded) {
    // The failure is both logged and returned, so a caller that ignores the result still leaves a
    // trace.
    log::warn(kLog, "[CVDB] Master key 托管上传失败（不影响正常使用）: {}", uploaded.error());
    return fail(AppError::http(uploaded.error()));
  }
  return {};
}

AppResult<nlohmann::ordered_json> check_escrow_status(const std::string& api_base_url, const std::string& auth_token) {
  // Uses the address and token it is given and touches no database, so the status can be asked
  // without an open account.
  http::Request request{"GET", api_base_url + "/api/v1/escrow/master-key/status", {bearer_header(auth_token)}, "",
                        std::nullopt};
  auto response = http::shared_http_client().send(request);
  if (!response) return fail(AppError::http("查询托管状态请求失败: " + response.error().message));
  if (!response->ok())
    return fail(AppError::http(
        fmt::format("查询托管状态失败 ({}): {}", http::status_text(response->status), response->body)));
  auto status = read_escrow_status(response->body);
  if (!status) return fail(AppError::http("解析托管状态响应失败: " + status.error()));
  return std::move(*status);
}

AppResult<void> warmup_derived_keys(std::int64_t matchmaker_id) {
  // Stays empty when no cloud salt is at hand. That is not an error here: the derivation is called
  // with the empty optional.
  std::optional<crypto::CloudSalt> salt;
  if (auto s = current_cloud_salt()) {
    salt.emplace();
    std::copy(s->data(), s->data() + s->size(), salt->begin());
  }
  // The stretching (up to four derivations at 600000 iterations) runs here with the command's
  // worker lent back to the pool meanwhile, so it holds no command worker.
  std::expected<void, std::string> derived;
  try {
    // The lambda captures by reference, which holds because the result is awaited here while
    // `salt` is still alive. The call may throw, so the local copy of the salt is wiped in the
    // handler as well as after a normal return.
    derived = runtime::run_blocking([&] { return crypto::derive_all_field_keys(matchmaker_id, salt); });
  } catch (const std::exception& e) {
    if (salt) crypto::wipe(salt->data(), salt->size());
    return fail(AppError::unknown(fmt::format("预热任务失败: {}", e.what())));
  }
  if (salt) crypto::wipe(salt->data(), salt->size());
  if (!derived) return fail(AppError::crypto(derived.error()));
  return {};
}

AppResult<void> recover_master_key(const SharedPool& shared, const std::string& auth_token) {
  std::string base;
  // A missing pool is accepted, so that the key can be recovered while the database is not open.
  // An open account whose settings cannot be read does fail; it does not fall back to the default
  // address.
  if (auto pool = get_pool(shared)) {
    auto configured = get_proxy_base_url(*pool);
    if (!configured) return fail(AppError::unknown("获取代理服务器配置失败: " + configured.error()));
    base = *configured;
  } else {
    base = cloud_base_url();
    log::warn(kLog, "[CVDB] DB 未就绪，使用默认代理地址: {}", base);
  }
  // Both local needs are settled before the cloud is asked, so that a failure here does not spend
  // one of the hour's recoveries.
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  auto dir = registered_data_dir();
  if (!dir) return fail(dir.error());

  // Not fatal, since the device may be registered already. If it is not, the recovery itself
  // answers 403 and the page gets the reason "device_forbidden".
  if (auto registered = register_device_request(base, auth_token, "desktop"); !registered)
    log::warn(kLog, "[CVDB] 恢复前注册设备失败（可能已注册）: {}", registered.error().to_string());
  auto recovered = recover_master_key_from_escrow(base, auth_token, *device_id, *dir);
  if (!recovered) return fail(std::move(recovered.error()).to_error());
  log::info(kLog, "[CVDB] Master key 恢复成功，已写入 keychain 和本地备份");
  return {};
}

nlohmann::ordered_json ResealRestoredReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["outcome"] = std::string(outcome_name(outcome));
  out["resealed"] = resealed;
  out["stillUnreadable"] = still_unreadable;
  out["reindexed"] = reindexed;
  if (outcome == Outcome::RateLimited) {
    // Both branches are made JSON values because the conditional needs one type: a wait of 90
    // seconds gives 90, no named wait gives null.
    out["retryAfterSeconds"] = retry_after ? nlohmann::ordered_json(retry_after->count()) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

std::string_view ResealRestoredReport::outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Resealed: return "resealed";
    case Outcome::NoEscrow: return "no_escrow";
    case Outcome::EscrowIsThisInstallation: return "escrow_is_this_installation";
    case Outcome::RateLimited: return "rate_limited";
  }
  // Reached by no enumerator above. One added without its own case would be reported as
  // "resealed".
  return "resealed";
}

AppResult<ResealRestoredReport> reseal_restored_contacts(const db::PoolHandle& pool, const std::string& auth_token) {
  auto dir = registered_data_dir();
  if (!dir) return fail(dir.error());
  // The local key is required even though foreign keys may follow, because values are sealed again
  // under it. An installation that lost its key must recover it before this can run.
  auto local = crypto::get_or_restore_master_key(*dir);
  if (!local) return fail(AppError::crypto(local.error().to_string()));

  // With this installation's own key as the "other" one nothing is re-sealed: the pass hashes what
  // opens and counts what does not, so that the cloud is asked (and a recovery of the hour spent)
  // only when something needs an escrowed key.
  ResealRestoredReport first;
  {
    // The custody lives for this one pass and is gone before the foreign keys get theirs.
    crypto::ForeignKeyCustody own(*local);
    auto pass = reseal_rows(pool, own.custody());
    if (!pass) return fail(pass.error());
    first = *pass;
  }
  if (first.still_unreadable == 0) return first;
  // Keeps the counts of the first pass and changes the outcome alone, so hashes already made again
  // are reported even when the cloud could not help.
  auto unopened = [&](ResealRestoredReport::Outcome outcome) {
    ResealRestoredReport r = first;
    r.outcome = outcome;
    return r;
  };

  auto base = open_account_base_url(pool);
  if (!base) return fail(base.error());
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  if (auto registered = register_device_request(*base, auth_token, "desktop"); !registered)
    log::warn(kLog, "[CVDB] 恢复前注册设备失败（可能已注册）: {}", registered.error().to_string());
  auto escrowed = fetch_every_escrowed_master_key(*base, auth_token, *device_id);
  // No escrow and a spent limit are answers the page acts on, so they return as successful
  // reports. A 403, a transport failure or an unreadable answer fails the command; the rows
  // written by the first pass keep their new hashes.
  if (!escrowed) {
    if (escrowed.error().is(kRecoveryEscrowNotFound)) return unopened(ResealRestoredReport::Outcome::NoEscrow);
    if (escrowed.error().is(kRecoveryRateLimited)) {
      ResealRestoredReport limited = unopened(ResealRestoredReport::Outcome::RateLimited);
      limited.retry_after = escrowed.error().retry_after;
      return limited;
    }
    return fail(std::move(escrowed.error()).to_error());
  }
  std::vector<crypto::Key32> foreign_keys;
  for (RecoverResponse& entry : *escrowed) {
    // All keys are checked against their hashes before the first is used. One mismatch fails the
    // run with no row touched by an escrowed key, after wiping the text of each entry, those
    // already checked included.
    auto key = crypto::check_recovered_master_key(entry.master_key, entry.master_key_hash);
    if (!key) {
      for (RecoverResponse& rest : *escrowed) crypto::wipe(rest.master_key);
      return fail(AppError::crypto(key.error()));
    }
    // This installation's own key (escrowed again at its last login) opens nothing the local key
    // does not.
    if (*key != *local) foreign_keys.push_back(*key);
  }
  // Also reached when the cloud sent an empty list: in both cases there is no other key to try.
  if (foreign_keys.empty()) return unopened(ResealRestoredReport::Outcome::EscrowIsThisInstallation);
  // Newest first: the computer that escrowed last is the likeliest source of a recent backup. Each
  // pass leaves what its key could not open for the next; the last pass counts what none opened.
  ResealRestoredReport report = first;
  for (const crypto::Key32& key : foreign_keys) {
    crypto::ForeignKeyCustody foreign(key);
    auto pass = reseal_rows(pool, foreign.custody());
    if (!pass) return fail(pass.error());
    // Re-sealed values add up over the passes, but the unreadable count is replaced, because each
    // pass counts what is left. If 5 values are unopened, key one seals 3 and leaves 2, and key
    // two seals 2 and leaves 0, the report says 5 and 0, and a third key is not tried.
    report.resealed += pass->resealed;
    report.reindexed += pass->reindexed;
    report.still_unreadable = pass->still_unreadable;
    if (report.still_unreadable == 0) break;
  }
  log::info(kLog, "[CVDB] 用托管的 {} 个 master key 重新加密了 {} 项联系方式，仍读不出 {} 项", foreign_keys.size(),
            report.resealed, report.still_unreadable);
  return report;
}

AppResult<ResealRestoredReport> reseal_restored_contacts(const SharedPool& shared, const std::string& auth_token) {
  // Resolves the open account once; the whole run then works on that pool.
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  return reseal_restored_contacts(*pool, auth_token);
}

// The quoted argument names are the contract with the page, so renaming one breaks its callers.
// Arguments are read before the command body is entered.
void register_escrow_commands(Catalogue& catalogue) {
  catalogue.add("upload_master_key_escrow", CommandKind::Task, [](CommandCall& call) {
    auto base = call.args.required<std::string>("apiBaseUrl");
    auto token = call.args.required<std::string>("authToken");
    auto id = call.args.required<std::int64_t>("matcherDbId");
    return reply_with(upload_master_key_escrow(base, token, id));
  });
  catalogue.add("check_escrow_status", CommandKind::Task, [](CommandCall& call) {
    auto base = call.args.required<std::string>("apiBaseUrl");
    auto token = call.args.required<std::string>("authToken");
    return reply_with(check_escrow_status(base, token));
  });
  catalogue.add("warmup_derived_keys", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("matchmakerId");
    return reply_with(warmup_derived_keys(id));
  });
  catalogue.add("recover_master_key", CommandKind::Task, [](CommandCall& call) {
    auto token = call.args.required<std::string>("authToken");
    // Passes the shared pool unresolved, since the command must also work when no account is open.
    return reply_with(recover_master_key(call.shared_pool(), token));
  });
}

}  // namespace corvalen
