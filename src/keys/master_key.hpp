// Custody of the installation's 32-byte master key: its credential-store entry, the device-bound
// local backup "master_key_cache.json", the recovery marker "master_key_recovery.json", the
// process-wide memo, the registered data folder, first-run generation, and the decision that the
// key is lost and must come back from the cloud escrow. Also the memo of derived field keys (so
// that one clear empties both), the escrow encryption and the escrow request bodies.
//
// KeyCustody is thread-safe: a lookup holds the memo's mutex for its whole run, so concurrent
// callers wait and then get the memo. key_custody() is the process's instance; the free functions
// below use it, and start-up hands it the device id (set_device_id_source). Tests build their own
// with injected store, device id, file system and clock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "platform/file_system.hpp"
#include "utils/crypto.hpp"

namespace corvalen::crypto {

inline constexpr std::string_view kCredentialService = "qvx_ai_match_system";
inline constexpr std::string_view kMasterKeyEntry = "db_master_key";
inline constexpr std::string_view kMasterKeyCacheFile = "master_key_cache.json";
inline constexpr std::string_view kRecoveryMarkerFile = "master_key_recovery.json";
inline constexpr std::string_view kNeedsCloudRecoveryText = "[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复";

struct MasterKeyError {
  enum class Kind {
    NeedsCloudRecovery,   // no entry, no usable backup, and sealed databases exist
    KeychainUnavailable,  // the store cannot answer and no backup opened; `message` is the user text
  };
  Kind kind;
  std::string message;

  // NeedsCloudRecovery as kNeedsCloudRecoveryText, KeychainUnavailable as its message.
  std::string to_string() const;
};

// Everything custody reaches outside itself. Empty members take the process defaults.
struct KeyCustodyDeps {
  std::function<platform::CredentialStore&()> store;                    // platform::credential_store()
  // The installation's device id; none given: no device id until set_device_id_source.
  std::function<std::expected<std::string, std::string>()> device_id;
  platform::FileSystem* fs = nullptr;                                  // platform::real_file_system()
  std::function<std::uint64_t()> now_seconds;                          // system clock, 0 before 1970
  // The folder used when none is registered: platform::app_data_dir().
  std::function<std::optional<std::filesystem::path>()> fallback_dir;
};

class KeyCustody {
 public:
  explicit KeyCustody(KeyCustodyDeps deps = {});
  KeyCustody(const KeyCustody&) = delete;
  KeyCustody& operator=(const KeyCustody&) = delete;

  // The master key: from the memo, the credential store or the backup in `data_dir`, or newly
  // generated on a first run. Without a folder the lookup uses the fallback folder (the
  // application data folder), so a lost entry is never silently replaced while sealed files or a
  // backup exist there. Blocking.
  std::expected<Key32, MasterKeyError> get_or_restore_master_key(std::optional<std::filesystem::path> data_dir);

  // Writes the key's hex text into the entry. Fails with "创建密钥环条目失败: {}" or
  // "保存密钥到 Keychain 失败: {}".
  std::expected<void, std::string> save_master_key_to_keychain(const Key32& key);
  // Writes "master_key_cache.json" (skipped, with success, when there is no device id).
  std::expected<void, std::string> write_master_key_cache(const std::filesystem::path& data_dir, const Key32& key);
  // The key from the backup; nothing when there is no file or no device id; else a failure text.
  std::expected<std::optional<Key32>, std::string> read_master_key_cache(const std::filesystem::path& data_dir);

  // Replaces where the device id comes from (start-up hands in the installation's).
  void set_device_id_source(std::function<std::expected<std::string, std::string>()> source);

  std::optional<std::filesystem::path> get_crypto_data_dir() const;
  // Registers the folder and, when it is another one than the registered folder, empties both memos.
  void set_crypto_data_dir(std::filesystem::path dir);
  // Forgets the folder and empties both memos.
  void clear_crypto_data_dir();
  // Empties the master-key memo, then the field-key memo.
  void clear_key_caches();

  // A PBKDF2-HMAC-SHA256 key under the master key with salt = salt_material ‖ be32(iterations),
  // memoised by that salt. Fails with kNeedsCloudRecoveryText or the KeychainUnavailable text.
  std::expected<Key32, std::string> derive_field_key_cached(Bytes salt_material, std::uint32_t iterations);
  // The master key for the registered folder (or the fallback), as a failure text.
  std::expected<Key32, std::string> master_key_text_error();

  // Test aids: whether the field-key memo holds an entry for this PBKDF2 salt, and its size.
  bool field_key_memo_contains(ByteView memo_key) const;
  std::size_t field_key_memo_size() const;

  platform::FileSystem& fs() const { return *fs_; }

 private:
  platform::CredentialStore& store() const { return deps_.store(); }
  std::expected<Key32, MasterKeyError> lookup_locked(const std::optional<std::filesystem::path>& dir);
  // The key that binds the backup to this device (memoised per device id).
  std::expected<Key32, std::string> device_key();
  // Whether "master_key_cache.json" in `dir` opens on this device to `key`.
  bool master_key_cache_holds(const std::filesystem::path& dir, const Key32& key);
  std::optional<std::uint64_t> read_marker(const std::filesystem::path& dir);
  bool sealed_databases_exist(const std::filesystem::path& dir);

  KeyCustodyDeps deps_;
  platform::FileSystem* fs_;

  mutable std::mutex source_mutex_;  // guards deps_.device_id, which start-up replaces, and the memo
  std::optional<std::pair<std::string, Key32>> device_key_memo_;

  std::mutex master_mutex_;
  std::optional<Key32> master_slot_;

  mutable std::shared_mutex dir_mutex_;
  std::optional<std::filesystem::path> data_dir_;

  mutable std::mutex field_mutex_;
  std::map<Bytes, Key32> field_memo_;
};

// The process's custody.
KeyCustody& key_custody();

std::expected<Key32, MasterKeyError> get_or_restore_master_key(std::optional<std::filesystem::path> data_dir);
std::expected<void, std::string> save_master_key_to_keychain(const Key32& key);
std::expected<void, std::string> write_master_key_cache(const std::filesystem::path& data_dir, const Key32& key);
std::expected<std::optional<Key32>, std::string> read_master_key_cache(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> get_crypto_data_dir();
void set_crypto_data_dir(std::filesystem::path dir);
void clear_crypto_data_dir();
void clear_key_caches();

// Writes `bytes` to `target` through "<name>.json.tmp": create, write, flush, rename, one writer at
// a time in the process. Failures:
// "创建临时文件失败: {}", "写入临时文件失败: {}", "同步临时文件失败: {}" (the temporary stays),
// "重命名目标文件失败: {}" (the temporary is removed).
std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target, ByteView bytes,
                                                       platform::FileSystem& fs = platform::real_file_system());

// RSA-OAEP-SHA256 (label "master-key-escrow") of `plain` under a SubjectPublicKeyInfo PEM key.
// Failures: "解析 RSA 公钥失败: {}", "RSA 加密失败: {}".
std::expected<Bytes, std::string> escrow_encrypt_master_key(std::string_view public_pem, ByteView plain);

// The body of the master-key escrow upload, members in declared order.
struct MasterKeyEscrowBody {
  std::string encrypted_master_key;
  std::string master_key_hash;
  std::string rsa_public_key_fingerprint;
  std::int64_t matcher_db_id = 0;
  nlohmann::ordered_json to_json() const;
};

// The body of the master-key recovery request.
struct RecoverRequestBody {
  std::string reason;
  nlohmann::ordered_json to_json() const;
};

}  // namespace corvalen::crypto
