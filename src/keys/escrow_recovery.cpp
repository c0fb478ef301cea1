#include "keys/escrow_recovery.hpp"

#include <fmt/format.h>

#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

constexpr std::string_view kLog = "corvalen::utils::crypto";

}  // namespace

std::expected<void, std::string> adopt_recovered_master_key(std::string& key_hex, std::string_view key_hash,
                                                            const std::filesystem::path& data_dir) {
  auto bytes = hex_decode(key_hex);
  wipe(key_hex);
  if (!bytes) return std::unexpected("恢复的 master key 格式错误: " + bytes.error());
  SecretBytes raw(std::move(*bytes));
  if (raw.view().size() != Key32::kSize)
    return std::unexpected(fmt::format("恢复的 master key 格式错误: expected 32 bytes, got {}", raw.view().size()));
  Key32 key(raw.view());
  if (hex_encode(sha256(key.view())) != key_hash) {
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
  // The memos may hold what the lost key left (nothing, or a key made meanwhile): the next use reads
  // the adopted key back.
  clear_key_caches();
  log::info(kLog, "[CVDB] Master key 从服务端恢复成功");
  return {};
}

}  // namespace corvalen::crypto
