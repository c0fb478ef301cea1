// Getting the master key back from the cloud's escrow on a device that lost both its credential
// entry and its local backup: one request, the key checked against the digest the cloud keeps with
// it, then written back to the credential store and the backup file. Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvalen::crypto {

inline constexpr std::string_view kRecoverDeviceForbidden = "[DEVICE_FORBIDDEN]设备验证失败，请先注册当前设备";
inline constexpr std::string_view kRecoverEscrowNotFound =
    "[ESCROW_NOT_FOUND]服务端未找到密钥托管记录，无法从服务器恢复。请尝试重新登录或联系技术支持。";
inline constexpr std::string_view kRecoverRateLimited = "[RATE_LIMITED]恢复请求过于频繁，请稍后再试（限制：每小时 3 次）";

// POST {base}/api/v1/escrow/master-key/recover and store the key; a failure text otherwise. The key
// must land in the credential store or the backup file: when both writes fail, that is a failure.
std::expected<void, std::string> recover_master_key_from_escrow(std::string_view base_url, std::string_view token,
                                                                std::string_view device_id,
                                                                const std::filesystem::path& data_dir);

}  // namespace corvalen::crypto
