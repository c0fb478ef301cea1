#include "keys/escrow_recovery.hpp"

#include <fmt/format.h>

#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

constexpr std::string_view kLog = "corvalen::utils::crypto";

}  // namespace

// Answers only the master-key entry, with the key it was made with; writes are refused so that
// nothing of the foreign key is ever stored.
class ForeignKeyCustody::Store : public platform::CredentialStore {
 public:
  explicit Store(const Key32& key) : hex_(hex_encode(key.view())) {}
  ~Store() override { wipe(hex_); }
  std::string_view backend_name() const override { return "foreign-key"; }

 protected:
  platform::CredentialResult<std::string> read(const std::string& service, const std::string& account) override {
    if (service == kCredentialService && account == kMasterKeyEntry) return hex_;
    return std::unexpected(platform::CredentialError::no_such_entry());
  }
  platform::CredentialResult<void> write(const std::string&, const std::string&, std::string_view) override {
    return std::unexpected(platform::CredentialError::unavailable("read-only"));
  }
  platform::CredentialResult<void> remove(const std::string&, const std::string&) override {
    return std::unexpected(platform::CredentialError::unavailable("read-only"));
  }

 private:
  std::string hex_;
};

ForeignKeyCustody::ForeignKeyCustody(const Key32& key) : store_(std::make_unique<Store>(key)) {
  KeyCustodyDeps deps;
  deps.store = [s = store_.get()]() -> platform::CredentialStore& { return *s; };
  deps.device_id = []() -> std::expected<std::string, std::string> { return std::unexpected(std::string("none")); };
  deps.fallback_dir = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
  custody_ = std::make_unique<KeyCustody>(std::move(deps));
}

ForeignKeyCustody::~ForeignKeyCustody() = default;

std::expected<Key32, std::string> check_recovered_master_key(std::string& key_hex, std::string_view key_hash) {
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
  return key;
}

std::expected<void, std::string> adopt_recovered_master_key(std::string& key_hex, std::string_view key_hash,
                                                            const std::filesystem::path& data_dir) {
  auto checked = check_recovered_master_key(key_hex, key_hash);
  if (!checked) return std::unexpected(checked.error());
  const Key32& key = *checked;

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
