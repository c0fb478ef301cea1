#include "keys/escrow_recovery.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "keys/master_key.hpp"
#include "utils/http_client.hpp"
#include "models/json_reader.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

constexpr std::string_view kLog = "corvalen::utils::crypto";

struct RecoverResponse {
  std::string master_key;
  std::string master_key_hash;
};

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

}  // namespace

std::expected<void, std::string> recover_master_key_from_escrow(std::string_view base_url, std::string_view token,
                                                                std::string_view device_id,
                                                                const std::filesystem::path& data_dir) {
  RecoverRequestBody body{"keychain_and_backup_lost"};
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
  auto bytes = hex_decode(reply->master_key);
  wipe(reply->master_key);
  if (!bytes) return std::unexpected("恢复的 master key 格式错误: " + bytes.error());
  SecretBytes raw(std::move(*bytes));
  if (raw.view().size() != Key32::kSize)
    return std::unexpected(fmt::format("恢复的 master key 格式错误: expected 32 bytes, got {}", raw.view().size()));
  Key32 key(raw.view());
  if (hex_encode(sha256(key.view())) != reply->master_key_hash) {
    log::error(kLog, "[CVDB] 恢复的 master key 完整性校验失败！可能被篡改");
    return std::unexpected(std::string("恢复的密钥完整性校验失败，数据可能被篡改"));
  }

  auto stored = save_master_key_to_keychain(key);
  if (!stored) log::warn(kLog, "[CVDB] 恢复后写入 keychain 失败: {}", stored.error());
  auto backed_up = write_master_key_cache(data_dir, key);
  if (!backed_up) log::warn(kLog, "[CVDB] 恢复后写入本地备份失败: {}", backed_up.error());
  // A key kept nowhere would be lost again at the next start while the cloud counts the recovery:
  // the user must learn that it did not take.
  if (!stored && !backed_up)
    return std::unexpected(fmt::format("恢复的 master key 无法保存到本机（keychain: {}；本地备份: {}），请检查系统密钥链后重试",
                                       stored.error(), backed_up.error()));
  log::info(kLog, "[CVDB] Master key 从服务端恢复成功");
  return {};
}

}  // namespace corvalen::crypto
