#include "commands/cloud_salt/escrow.hpp"

#include <fmt/format.h>

#include "commands/ai_common/proxy.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/cloud_salt/devices.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "domain/http.hpp"
#include "domain/salt.hpp"
#include "keys/escrow_recovery.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "models/json_reader.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::cloud_salt";

constexpr std::string_view kRecoverDeviceForbidden = "[DEVICE_FORBIDDEN]设备验证失败，请先注册当前设备";
constexpr std::string_view kRecoverEscrowNotFound =
    "[ESCROW_NOT_FOUND]服务端未找到密钥托管记录，无法从服务器恢复。请尝试重新登录或联系技术支持。";
constexpr std::string_view kRecoverRateLimited = "[RATE_LIMITED]恢复请求过于频繁，请稍后再试（限制：每小时 3 次）";

AppResult<std::filesystem::path> registered_data_dir() {
  auto dir = crypto::get_crypto_data_dir();
  if (!dir) return fail(AppError::unknown("app_data_dir 未初始化"));
  return *dir;
}

// POST {base}/api/v1/escrow/master-key/recover, then the key is kept by the key layer; a failure
// text otherwise.
std::expected<void, std::string> recover_master_key_from_escrow(std::string_view base_url, std::string_view token,
                                                                std::string_view device_id,
                                                                const std::filesystem::path& data_dir) {
  crypto::RecoverRequestBody body{"keychain_and_backup_lost"};
  http::Request request{"POST",
                        std::string(base_url) + "/api/v1/escrow/master-key/recover",
                        {bearer_header(token), {"X-Device-Id", std::string(device_id)}, {"Content-Type", "application/json"}},
                        body.to_json().dump(),
                        std::nullopt};
  auto response = http::shared_http_client().send(request);
  if (!response) return std::unexpected("恢复 master key 请求失败: " + response.error().message);
  switch (response->status) {
    case 403: return std::unexpected(std::string(kRecoverDeviceForbidden));
    case 404: return std::unexpected(std::string(kRecoverEscrowNotFound));
    case 429: return std::unexpected(std::string(kRecoverRateLimited));
    default: break;
  }
  if (!response->ok())
    return std::unexpected(fmt::format("恢复 master key 失败 ({}): {}", http::status_text(response->status), response->body));

  auto reply = parse_recover_response(response->body);
  crypto::wipe(response->body);
  if (!reply) return std::unexpected("解析恢复响应失败: " + reply.error());
  return crypto::adopt_recovered_master_key(reply->master_key, reply->master_key_hash, data_dir);
}

}  // namespace

std::expected<RecoverResponse, std::string> parse_recover_response(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct RecoverResponse");
  if (!r) return std::unexpected(r.error());
  auto key = r->text({"master_key"});
  if (!key) return std::unexpected(key.error());
  auto hash = r->text({"master_key_hash"});
  if (!hash) return std::unexpected(hash.error());
  return RecoverResponse{std::move(*key), std::move(*hash)};
}

std::expected<nlohmann::ordered_json, std::string> read_escrow_status(std::string_view body) {
  auto read = json_text::parse_ordered(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

AppResult<void> upload_master_key_escrow(const std::string& api_base_url, const std::string& auth_token,
                                         std::int64_t matcher_db_id) {
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  auto dir = registered_data_dir();
  if (!dir) return fail(dir.error());
  auto key = crypto::get_or_restore_master_key(*dir);
  if (!key) {
    if (key.error().kind == crypto::MasterKeyError::Kind::NeedsCloudRecovery)
      return fail(AppError::crypto("主密钥丢失，无法上传托管"));
    return fail(AppError::crypto(key.error().to_string()));
  }
  auto uploaded = upload_master_key_to_escrow(api_base_url, auth_token, *device_id, *key, matcher_db_id);
  if (!uploaded) {
    log::warn(kLog, "[CVDB] Master key 托管上传失败（不影响正常使用）: {}", uploaded.error());
    return fail(AppError::http(uploaded.error()));
  }
  return {};
}

AppResult<nlohmann::ordered_json> check_escrow_status(const std::string& api_base_url, const std::string& auth_token) {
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
  std::optional<crypto::CloudSalt> salt;
  if (auto s = current_cloud_salt()) {
    salt.emplace();
    std::copy(s->data(), s->data() + s->size(), salt->begin());
  }
  // The stretching (up to four derivations at 600000 iterations) runs here with the command's
  // worker lent back to the pool meanwhile, so it holds no command worker.
  std::expected<void, std::string> derived;
  try {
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
  if (auto pool = get_pool(shared)) {
    auto configured = get_proxy_base_url(*pool);
    if (!configured) return fail(AppError::unknown("获取代理服务器配置失败: " + configured.error()));
    base = *configured;
  } else {
    base = cloud_base_url();
    log::warn(kLog, "[CVDB] DB 未就绪，使用默认代理地址: {}", base);
  }
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  auto dir = registered_data_dir();
  if (!dir) return fail(dir.error());

  if (auto registered = register_device_request(base, auth_token, "desktop"); !registered)
    log::warn(kLog, "[CVDB] 恢复前注册设备失败（可能已注册）: {}", registered.error().to_string());
  auto recovered = recover_master_key_from_escrow(base, auth_token, *device_id, *dir);
  if (!recovered) return fail(AppError::crypto(recovered.error()));
  log::info(kLog, "[CVDB] Master key 恢复成功，已写入 keychain 和本地备份");
  return {};
}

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
    return reply_with(recover_master_key(call.shared_pool(), token));
  });
}

}  // namespace corvalen
