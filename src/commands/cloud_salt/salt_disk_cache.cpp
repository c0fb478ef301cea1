/*
 * Keeps an account's cloud salt in a file, encrypted under a key tied to this device, and loads it
 * back into the in-memory cache. The write and the read both derive that key from
 * device_fingerprint, so the device id must stay the same for the file to open. A read gives an
 * empty result when there is nothing to use (no file, another account's, an expired one) and an
 * error when a file is there but cannot be read or opened. Of these, only the expired file is
 * removed.
 */
#include "commands/cloud_salt/salt_disk_cache.hpp"

#include <fmt/format.h>

#include "commands/cloud_salt/device_id.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "models/json_reader.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::cloud_salt";

std::expected<SaltClock::time_point, std::string> parse_expiry(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  if (!t) return std::unexpected(fmt::format("input is not an RFC 3339 date-time with offset: {}", text));
  return *t;
}

// Both ids may be absent without failing the parse. A record without an account is later treated
// as belonging to nobody, and device_key only shapes an error message; it does not choose the key.
struct DiskCacheRecord {
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> device_key;
  std::string encrypted_salt;
  std::string expires_at;
};

std::expected<DiskCacheRecord, std::string> parse_disk_cache(std::string_view text) {
  auto value = models::json_reader::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct DiskCache");
  if (!r) return std::unexpected(r.error());
  auto account = r->optional_int64({"account_id"});
  if (!account) return std::unexpected(account.error());
  auto device = r->optional_int64({"device_key"});
  if (!device) return std::unexpected(device.error());
  auto encrypted = r->text({"encrypted_salt"});
  if (!encrypted) return std::unexpected(encrypted.error());
  auto expires = r->text({"expires_at"});
  if (!expires) return std::unexpected(expires.error());
  return DiskCacheRecord{*account, *device, *encrypted, *expires};
}

}  // namespace

// Gives 0 when no device id can be had, and read_salt_disk_cache relies on that value for its
// second attempt.
std::int64_t device_fingerprint() {
  auto id = device_id_or_create();
  if (!id) return 0;
  std::string bytes = *id;
  // The extra byte is part of the hash input: dropping it changes the fingerprint, and files
  // written before would no longer open with it.
  bytes.push_back(static_cast<char>(0xFF));
  static const std::array<std::uint8_t, 16> kZeroKey{};
  // The unsigned hash is reinterpreted as signed, so negative fingerprints are normal: a hash with
  // all 64 bits set becomes -1.
  return static_cast<std::int64_t>(crypto::siphash13(kZeroKey, crypto::as_bytes(bytes)));
}

AppResult<void> write_salt_disk_cache(const std::filesystem::path& folder, const crypto::Key32& salt,
                                      SaltClock::time_point expires_at, std::int64_t account_id) {
  // Skipping the write counts as success. The reader refuses ids below 1 as well, so such a file
  // could not be used.
  if (account_id < 1) {
    log::warn(kLog, "[salt] 账号未知，跳过磁盘缓存写入（不落一份归属不明的盐）");
    return {};
  }
  // The salt is encrypted as hex text, two characters for each byte, and the reader has to decode
  // it after decrypting.
  std::string hex = crypto::hex_encode(salt.view());
  std::int64_t fingerprint = device_fingerprint();
  auto key = crypto::derive_field_key_cached(crypto::label_salt_material(fingerprint), crypto::kFieldKeyIterations);
  if (!key) return fail(AppError::crypto(key.error()));
  auto encrypted = crypto::encrypt_to_base64(*key, crypto::as_bytes(hex));
  // Wiped before the result is checked, so that the plain hex is cleared on the failure path too.
  crypto::wipe(hex);
  if (!encrypted) return fail(AppError::crypto(encrypted.error()));

  nlohmann::ordered_json record;
  record["account_id"] = account_id;
  record["device_key"] = fingerprint;
  record["encrypted_salt"] = *encrypted;
  record["expires_at"] = salt_expiry_text(expires_at);
  std::string text = record.dump();
  // Replaced through a temporary file so that an interrupted write never leaves half a cache.
  if (auto r = crypto::write_json_atomically(folder / kSaltCacheFile, crypto::as_bytes(text)); !r)
    return fail(AppError::io("写入磁盘缓存失败: " + r.error()));
  return {};
}

AppResult<std::optional<DiskSalt>> read_salt_disk_cache(const std::filesystem::path& folder, std::int64_t account_id) {
  const auto path = folder / kSaltCacheFile;
  auto text = platform::real_file_system().read_all(path);
  // A missing file is the ordinary state before the first write, not an error.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::optional<DiskSalt>{};
  if (!text) return fail(AppError::io("读取磁盘缓存失败: " + platform::error_text(text.error())));
  if (!crypto::is_valid_utf8(crypto::as_string(*text)))
    return fail(AppError::io("读取磁盘缓存失败: stream did not contain valid UTF-8"));
  auto record = parse_disk_cache(crypto::as_string(*text));
  if (!record) return fail(AppError::unknown("解析磁盘缓存失败: " + record.error()));

  // Checked before the expiry and the decryption, so another account's file is neither removed nor
  // opened: a cache of account 7 read for account 9 gives an empty result and stays on disk.
  if (!record->account_id || account_id <= 0 || *record->account_id != account_id) {
    log::info(kLog, "[salt] 磁盘缓存归属不符（缓存={}，当前账号={}），按无缓存处理",
              record->account_id ? std::to_string(*record->account_id) : std::string("无"), account_id);
    return std::optional<DiskSalt>{};
  }
  auto expires = parse_expiry(record->expires_at);
  if (!expires) return fail(AppError::unknown("磁盘缓存 expires_at 解析失败: " + expires.error()));
  if (salt_expired(*expires)) {
    // The result of the removal is not needed: a file that stays meets the same expiry check at
    // the next read.
    platform::real_file_system().remove(path);
    return std::optional<DiskSalt>{};
  }

  std::int64_t fingerprint = device_fingerprint();
  auto plain = crypto::tolerant_decrypt(record->encrypted_salt, fingerprint);
  // Fingerprint 0 is what a write uses while the device id is unavailable; this attempt opens such
  // a file once the id can be read again.
  if (!plain) plain = crypto::tolerant_decrypt(record->encrypted_salt, 0);
  if (!plain) {
    // The comparison only picks the hint in the message. The file is kept in both cases, because
    // the key may become available later.
    bool other_device = record->device_key && *record->device_key != fingerprint;
    return fail(AppError::crypto(fmt::format("磁盘缓存解不开（保留文件，可重试）: {}{}。不是文件损坏", plain.error(),
                                             other_device ? "（缓存由另一台设备写入，换机/重装后需重新取盐）"
                                                          : "（多为钥匙串暂不可用或主密钥待恢复）")));
  }
  auto bytes = crypto::hex_decode(*plain);
  // The decoded bytes are all that is needed from here, so the hex text is cleared whether or not
  // decoding worked.
  crypto::wipe(*plain);
  if (!bytes) return fail(AppError::crypto("磁盘缓存 hex 解码失败（保留文件）: " + bytes.error()));
  crypto::SecretBytes salt(std::move(*bytes));
  // The length is tested before the Key32 is built, since decrypted text of valid hex can still
  // have another size.
  if (salt.view().size() != crypto::Key32::kSize) return fail(AppError::crypto("磁盘缓存数据长度错误（保留文件）"));
  return std::optional<DiskSalt>(DiskSalt{crypto::Key32(salt.view()), *expires});
}

AppResult<CloudSaltStatus> load_cloud_salt_from_disk() {
  auto folder = platform::app_data_dir();
  if (!folder) return fail(AppError::unknown(folder.error()));
  auto disk = read_salt_disk_cache(*folder, salt_bound_account());
  if (!disk) return fail(disk.error());
  if (!*disk) return CloudSaltStatus::none();
  // The salt enters memory with the expiry from the file, so loading it does not prolong its life.
  if (auto r = store_cached_salt((*disk)->salt, (*disk)->expires_at); !r) return fail(r.error());
  // Tested again because the expiry may have passed since the read checked it.
  bool expired = salt_expired((*disk)->expires_at);
  return CloudSaltStatus{!expired, expired, false, salt_expiry_text((*disk)->expires_at), std::nullopt};
}

void register_salt_disk_cache_commands(Catalogue& catalogue) {
  // Takes no arguments from the page: the account is the one salt_bound_account gives.
  catalogue.add("load_salt_from_disk", CommandKind::Task,
                [](CommandCall&) { return reply_with(load_cloud_salt_from_disk()); });
}

}  // namespace corvalen
