/*
 * Sends the account's master key to the cloud in encrypted form once a login has an auth token.
 * The login task first gathers the token, the API base address, the key and the device id, and
 * ends at the first one it cannot get. The upload then fetches the RSA key, encrypts with it and
 * posts the result, passing failures back as text. The task turns that text into a single log
 * line, so the login itself never depends on the outcome.
 */
#include "commands/db_lifecycle/escrow_upload.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/ai_common/proxy.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "domain/identity.hpp"
#include "keys/master_key.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::commands::db_lifecycle::escrow";

// The wait before the retry after attempt `attempt` (from 0): 2, 4 and 8 seconds.
std::chrono::seconds retry_delay(int attempt) { return std::chrono::seconds(2 << attempt); }

}  // namespace

// Blocks its thread through both requests and the pauses between retries, so it belongs on a
// background thread.
std::expected<void, std::string> upload_master_key_to_escrow(const std::string& base_url, const std::string& token,
                                                             const std::string& device_id, const crypto::Key32& key,
                                                             std::int64_t account_id) {
  auto& client = http::shared_http_client();
  http::Headers auth = {{"Authorization", "Bearer " + token}};
  auto pk = client.send({"GET", base_url + "/api/escrow/public-key", auth, ""});
  if (!pk) return std::unexpected(fmt::format("获取 RSA 公钥请求失败: {}", pk.error().message));
  if (!pk->ok()) return std::unexpected(fmt::format("获取 RSA 公钥失败 ({}): {}", http::status_text(pk->status), pk->body));
  auto parsed = json_text::parse_or_discarded(pk->body);
  // The order of the tests matters: each field is known to exist and to be a string before the get
  // calls below, which would throw on another type.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("public_key") ||
      !parsed["public_key"].is_string() || !parsed.contains("fingerprint") || !parsed["fingerprint"].is_string()) {
    return std::unexpected(fmt::format("解析 RSA 公钥响应失败: {}", parsed.is_discarded()
                                                                       ? "invalid JSON"
                                                                       : "missing field `public_key` or `fingerprint`"));
  }

  // The hex text is what gets encrypted, not the 32 raw bytes, so whoever decrypts it must decode
  // the hex to have the key again.
  std::string key_hex = crypto::hex_encode(key.view());
  auto cipher = crypto::escrow_encrypt_master_key(parsed["public_key"].get<std::string>(), crypto::as_bytes(key_hex));
  // Wiped before the result is checked, so that a failed encryption leaves no readable copy in
  // this string either.
  crypto::wipe(key_hex);
  if (!cipher) return std::unexpected(cipher.error());

  crypto::MasterKeyEscrowBody body;
  body.encrypted_master_key = crypto::base64_encode(*cipher);
  // The digest covers the raw key bytes, unlike the ciphertext, which holds their hex form.
  auto digest = crypto::sha256(key.view());
  body.master_key_hash = crypto::hex_encode(digest);
  body.rsa_public_key_fingerprint = parsed["fingerprint"].get<std::string>();
  body.matcher_db_id = account_id;
  // Built once, so every retry posts the same ciphertext.
  std::string json_body = body.to_json().dump();

  http::Headers headers = auth;
  headers.emplace_back("X-Device-Id", device_id);
  headers.emplace_back("Content-Type", "application/json");
  for (int attempt = 0;; ++attempt) {
    auto r = client.send({"POST", base_url + "/api/v1/escrow/master-key", headers, json_body});
    // A request that got no response ends the upload at once; only the 403 below is retried.
    if (!r) return std::unexpected(fmt::format("上传 master key 托管请求失败: {}", r.error().message));
    if (r->ok()) {
      log::info(kTarget, "[CVDB] Master key 托管上传成功");
      return {};
    }
    // Attempts 0, 1 and 2 may wait and retry, 14 s in all; attempt 3, the fourth POST, falls
    // through to the error return.
    if (r->status == 403 && r->body.find("Device verification failed") != std::string::npos && attempt < 3) {
      auto delay = retry_delay(attempt);
      log::info(kTarget, "[CVDB] 设备尚未完成接管（{}），{}s 后重试（第 {}/{} 次）", http::status_text(r->status),
                delay.count(), attempt + 1, 3);
      // Ends early when the logout stops the account's work; the next login uploads again.
      if (!runtime::pause(delay)) return std::unexpected(std::string("登录已结束，托管上传未完成"));
      continue;
    }
    return std::unexpected(fmt::format("上传 master key 托管失败 ({}): {}", http::status_text(r->status), r->body));
  }
}

void escrow_upload_after_login(db::PoolHandle pool, std::int64_t account_id) {
  auto token = read_auth_token();
  if (!token) {
    log::debug(kTarget, "[CVDB] 未获取到 auth token，跳过托管上传: {}", token.error().to_string());
    return;
  }
  auto base = get_proxy_base_url(pool);
  if (!base) {
    log::warn(kTarget, "[CVDB] 获取 API 地址失败，跳过托管上传: {}", base.error());
    return;
  }
  // The lambda gives every failure from here on one exit, logged once below.
  auto result = [&]() -> std::expected<void, std::string> {
    auto dir = crypto::get_crypto_data_dir();
    if (!dir) return std::unexpected(std::string("app_data_dir 未初始化"));
    auto key = crypto::get_or_restore_master_key(*dir);
    if (!key) {
      if (key.error().kind == crypto::MasterKeyError::Kind::NeedsCloudRecovery)
        return std::unexpected(std::string("主密钥丢失，无法上传托管"));
      return std::unexpected(key.error().message);
    }
    auto device = device_id_or_create();
    if (!device) return std::unexpected(fmt::format("获取 device_id 失败: {}", device.error().to_string()));
    return upload_master_key_to_escrow(*base, *token, *device, *key, account_id);
  }();
  if (!result) log::warn(kTarget, "[CVDB] 后台托管上传失败（不影响正常使用）: {}", result.error());
}

}  // namespace corvalen
