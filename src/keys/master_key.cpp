/*
 * Finds or creates the master key and keeps two stored copies of it in step: the credential-store
 * entry as hex text, and a local backup sealed under a key derived from the device id. A lookup
 * tries the memo, then the entry, then the backup. It generates a new key only when the store
 * clearly reports no entry, no backup opens and no sealed database is found. Field keys are
 * derived from the master key and memoised separately, so both memos have to be emptied together.
 * Master memo, data folder, device id source and field memo each have their own mutex.
 */
#include "keys/master_key.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "keys/custody_files.hpp"
#include "platform/paths.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::crypto {
namespace {

constexpr const char* kTarget = "corvalen::utils::crypto";
// Part of the backup's format together with the iteration count below: changing either yields
// another device key, and backups already on disk then fail their tag check.
constexpr std::string_view kDeviceKeySalt = "tnvq-gadget-pin-z7";
constexpr std::uint32_t kDeviceKeyIterations = 100000;
constexpr std::uint64_t kConsecutiveRestoreWindow = 259200;  // 72 hours
// OAEP binds the label into the ciphertext, so decryption succeeds only with this same text.
constexpr std::string_view kEscrowLabel = "master-key-escrow";

using std::filesystem::path;

// Fills just the members left empty, so an injected store, clock or file system stays as given.
// Without a device id source the default fails with a text, which the backup code treats as "no
// backup possible" and not as a lookup failure.
KeyCustodyDeps with_defaults(KeyCustodyDeps d) {
  if (!d.store) d.store = [] () -> platform::CredentialStore& { return platform::credential_store(); };
  if (!d.device_id) {
    d.device_id = []() -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("no device id source"));
    };
  }
  if (!d.fs) d.fs = &platform::real_file_system();
  if (!d.now_seconds) {
    d.now_seconds = [] {
      auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      // A clock set before 1970 gives a negative count; it becomes 0 because a cast to unsigned
      // would turn it into a huge time.
      return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : std::uint64_t{0};
    };
  }
  if (!d.fallback_dir) {
    d.fallback_dir = []() -> std::optional<path> {
      auto dir = platform::app_data_dir();
      if (!dir) return std::nullopt;
      return *dir;
    };
  }
  return d;
}

// Decodes hex and insists on exactly Key32::kSize bytes, so 64 hex digits make a key and 62 fail
// with "expected 32 bytes, got 31". `error` must not be null; it is written only on failure.
std::optional<Key32> key_from_hex(std::string_view hex, std::string* error) {
  auto bytes = hex_decode(hex);
  if (!bytes) {
    *error = bytes.error();
    return std::nullopt;
  }
  SecretBytes held(std::move(*bytes));
  if (held.bytes().size() != Key32::kSize) {
    *error = fmt::format("expected {} bytes, got {}", Key32::kSize, held.bytes().size());
    return std::nullopt;
  }
  return Key32(held.view());
}

std::string key_hex(const Key32& key) { return hex_encode(key.view()); }

}  // namespace

std::string MasterKeyError::to_string() const {
  // `message` is ignored for NeedsCloudRecovery, so callers that only see text can recognise the
  // case by its fixed wording.
  return kind == Kind::NeedsCloudRecovery ? std::string(kNeedsCloudRecoveryText) : message;
}

// fs_ copies the pointer out of deps_ after the defaults are in, which relies on deps_ being
// declared before fs_. The file system is not owned and must outlive this object.
KeyCustody::KeyCustody(KeyCustodyDeps deps) : deps_(with_defaults(std::move(deps))), fs_(deps_.fs) {}

// ---- lookup ------------------------------------------------------------------------------------

std::expected<Key32, MasterKeyError> KeyCustody::get_or_restore_master_key(std::optional<path> data_dir) {
  // Held for the whole lookup: concurrent callers wait and then find the memo.
  std::lock_guard lock(master_mutex_);
  // The memo does not record which folder it came from: until it is cleared, a call with another
  // folder gets the same key.
  if (master_slot_) return *master_slot_;
  // If the fallback yields no folder either, the lookup runs on the credential store alone, with
  // no backup, marker or search for sealed files.
  if (!data_dir) data_dir = deps_.fallback_dir();
  auto key = lookup_locked(data_dir);
  // Only success is remembered, so after a failure the next call asks the store again.
  if (key) master_slot_ = *key;
  return key;
}

// Expects master_mutex_ to be held by the caller. That mutex is not recursive, so nothing called
// from here may enter get_or_restore_master_key or clear_key_caches. A readable entry wins, a
// missing entry may lead to restore or generation, and all other store failures set store_error
// and fall through to the restore-only part at the end.
std::expected<Key32, MasterKeyError> KeyCustody::lookup_locked(const std::optional<path>& dir) {
  std::string store_error;
  auto entry = store().entry(kCredentialService, kMasterKeyEntry);
  if (!entry) {
    store_error = fmt::format("创建密钥环条目失败: {}", entry.error().message);
  } else if (auto value = entry->get_password(); value) {
    std::string why;
    auto key = key_from_hex(*value, &why);
    // The decoded key no longer depends on this text, so the hex is wiped before any file work
    // starts.
    wipe(*value);
    if (key) {
      if (dir) {
        // Every login finds the key here; the backup is written only when it does not hold it.
        if (!master_key_cache_holds(*dir, *key)) {
          // A failed backup write is only logged, since the key itself is already in hand.
          if (auto w = write_master_key_cache(*dir, *key); !w) {
            log::warn(kTarget, "[CVDB] 更新本地备份失败（不影响当前操作）: {}", w.error());
          }
        }
        (void)fs_->remove(*dir / kRecoveryMarkerFile);
      }
      return *key;
    }
    // An entry that exists but does not parse counts as an unreliable store, not as a missing
    // entry, so no new key is generated for it.
    store_error = fmt::format("密钥格式错误: {}", why);
  } else if (value.error().no_entry()) {
    if (dir) {
      auto backup = read_master_key_cache(*dir);
      if (backup && *backup) {
        const Key32& key = **backup;
        log::info(kTarget, "[CVDB] Keychain 无条目，从本地备份恢复 master key 并回写");
        // Writing the key back lets the next start find the entry again; if that fails, the
        // restored key is still good for this run.
        if (auto s = save_master_key_to_keychain(key); !s) {
          log::warn(kTarget, "[CVDB] 回写 keychain 失败（已从备份恢复）: {}", s.error());
        }
        // Read before the new marker replaces it; the other way round the two times would be equal
        // and each restore would look like a repeated one.
        auto previous = read_marker(*dir);
        std::uint64_t now = deps_.now_seconds();
        std::string marker = nlohmann::json{{"last_recovery_ts", now}}.dump();
        if (auto w = write_json_atomically(*dir / kRecoveryMarkerFile, as_bytes(marker), *fs_); !w) {
          log::warn(kTarget, "[CVDB] 写入恢复标记失败（不影响本次恢复）: {}", w.error());
        }
        // The marker is removed whenever the entry is read successfully, so an old one means the
        // entry has not been read since the last restore. With previous = 1000000 and now =
        // 1086400 the gap is 86400, under 259200, and the warning is logged. The first comparison
        // keeps the unsigned subtraction from wrapping when the clock was set back.
        if (previous && now >= *previous && now - *previous < kConsecutiveRestoreWindow) {
          log::warn(kTarget,
                    "[CVDB] 连续两次启动均从本地备份恢复 master key，keychain 持久化疑似失效（请检查凭据管理器/杀软/组策略）");
        }
        return key;
      }
      // Database keys are derived from the master key, so a freshly generated one could not open
      // these files. Stopping here leaves them recoverable with the escrowed key.
      if (sealed_databases_exist(*dir)) {
        log::warn(kTarget, "[CVDB] Keychain 无条目且无本地备份，存在加密数据库文件，需要服务端恢复");
        return std::unexpected(MasterKeyError{MasterKeyError::Kind::NeedsCloudRecovery, std::string(kNeedsCloudRecoveryText)});
      }
    }
    // First run: nothing to lose, so a new key is made.
    Key32 key = random_key();
    if (auto s = save_master_key_to_keychain(key); !s) {
      log::warn(kTarget, "[CVDB] 首次生成 master key 写入 keychain 失败: {}", s.error());
    } else {
      log::info(kTarget, "[加密] 首次运行，已生成并保存主密钥到系统 Keychain");
    }
    if (dir) {
      if (auto w = write_master_key_cache(*dir, key); !w) {
        log::warn(kTarget, "[CVDB] 首次生成 master key 本地备份失败: {}", w.error());
      }
    }
    return key;
  } else {
    store_error = fmt::format("Keychain 临时不可用: {}", value.error().message);
  }

  // The store cannot be trusted to answer: never generate here, only restore.
  log::error(kTarget, "[CVDB] Keychain 临时不可用: {}", store_error);
  // Same restore as above but without the marker: a store that cannot answer says nothing about
  // whether it lost the entry.
  if (dir) {
    auto backup = read_master_key_cache(*dir);
    if (backup && *backup) {
      log::info(kTarget, "[CVDB] Keychain 不可用，从本地备份恢复 master key");
      if (auto s = save_master_key_to_keychain(**backup); !s) {
        log::warn(kTarget, "[CVDB] 回写 keychain 失败（已从备份恢复）: {}", s.error());
      }
      return **backup;
    }
  }
  return std::unexpected(MasterKeyError{
      MasterKeyError::Kind::KeychainUnavailable,
      fmt::format("系统密钥链临时不可用（{}），无法获取主密钥。请重启应用或检查系统设置。", store_error)});
}

// Anything but an object with a non-negative integer under "last_recovery_ts" gives nothing, which
// the lookup treats as no earlier restore. The value -5 or 1.5 is rejected, 1700000000 is
// returned.
std::optional<std::uint64_t> read_recovery_marker(ByteView file_bytes) {
  auto j = json_text::parse_or_discarded(std::string_view(reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size()));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("last_recovery_ts");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> KeyCustody::read_marker(const path& dir) {
  auto bytes = fs_->read_all(dir / kRecoveryMarkerFile);
  if (!bytes) return std::nullopt;
  return read_recovery_marker(*bytes);
}

bool KeyCustody::sealed_databases_exist(const path& dir) {
  auto names = fs_->list(dir / "pb_data");
  if (!names) return false;  // a folder that cannot be listed counts as empty
  for (const auto& n : *names) {
    // The length test comes first because size() - 7 would wrap for shorter names. "a.db.enc" has
    // 8 characters and is compared from position 1; a leftover "a.db.enc.tmp" does not match.
    if (n.size() >= 7 && n.compare(n.size() - 7, 7, ".db.enc") == 0) return true;
  }
  return false;
}

// ---- the entry and the backup --------------------------------------------------------------------

std::expected<void, std::string> KeyCustody::save_master_key_to_keychain(const Key32& key) {
  auto entry = store().entry(kCredentialService, kMasterKeyEntry);
  if (!entry) return std::unexpected(fmt::format("创建密钥环条目失败: {}", entry.error().message));
  std::string hex = key_hex(key);
  auto r = entry->set_password(hex);
  // Wiped before the result is looked at, so the failure path leaves no hex text behind either.
  wipe(hex);
  if (!r) return std::unexpected(fmt::format("保存密钥到 Keychain 失败: {}", r.error().message));
  return {};
}

void KeyCustody::set_device_id_source(std::function<std::expected<std::string, std::string>()> source) {
  std::lock_guard lock(source_mutex_);
  deps_.device_id = std::move(source);
  // The memo is dropped under the same lock as the change of source, so the next call derives
  // again from the new id.
  device_key_memo_.reset();
}

std::expected<Key32, std::string> KeyCustody::device_key() {
  std::function<std::expected<std::string, std::string>()> source;
  {
    std::lock_guard lock(source_mutex_);
    // The source is copied and then called without the lock, so a slow source does not block
    // others and one that calls set_device_id_source does not deadlock.
    source = deps_.device_id;
  }
  auto id = source();
  if (!id) return std::unexpected(id.error());
  // Derived once per device id: the id lies in the clear beside the backup anyway, and the
  // derivation costs every login tens of milliseconds.
  {
    std::lock_guard lock(source_mutex_);
    // The id is compared as well, because the source may return a different one from call to call.
    if (device_key_memo_ && device_key_memo_->first == *id) return device_key_memo_->second;
  }
  auto key = derive_device_cache_key(*id);
  if (!key) return key;
  std::lock_guard lock(source_mutex_);
  // Two callers may both have derived by now; the memo holds a single pair and the later one
  // replaces it. As it is stored with its own id, a pair from an older source cannot be taken for
  // another id's key.
  device_key_memo_.emplace(*id, *key);
  return key;
}

// False covers a missing file, no device id, a backup that does not open and one holding another
// key. The lookup answers all of them the same way, by writing the backup anew.
bool KeyCustody::master_key_cache_holds(const path& dir, const Key32& key) {
  auto bytes = fs_->read_all(dir / kMasterKeyCacheFile);
  if (!bytes) return false;
  auto dk = device_key();
  if (!dk) return false;
  auto held = open_master_key_cache(*bytes, *dk);
  return held && *held == key;
}

// The device id is the PBKDF2 password and the salt is fixed, so the same id gives the same key
// after a restart and nothing but the id has to be kept.
std::expected<Key32, std::string> derive_device_cache_key(std::string_view device_id) {
  auto k = pbkdf2_hmac_sha256_key(as_bytes(device_id), as_bytes(kDeviceKeySalt), kDeviceKeyIterations);
  if (!k) return std::unexpected(k.error());
  return *k;
}

// Inverse of open_master_key_cache. The blob is nonce, encrypted hex text, then tag, stored as
// Base64 in one JSON member; the two functions must agree on this layout.
std::expected<void, std::string> KeyCustody::write_master_key_cache(const path& dir, const Key32& key) {
  auto dk = device_key();
  if (!dk) {
    log::warn(kTarget, "[CVDB] 无 device_id，跳过 master key 本地备份写入");
    // Reported as success because the backup is optional and a missing device id must not make the
    // caller fail.
    return {};
  }
  std::string hex = key_hex(key);
  Bytes blob(kAeadNonceSize + hex.size() + kAeadTagSize);
  // A fresh nonce for each write: GCM loses its protection when a nonce is used twice under one
  // key, and the device key stays the same between writes.
  random_fill({blob.data(), kAeadNonceSize});
  auto sealed = aead_seal_into(Aead::Aes256Gcm, *dk, ByteView(blob).first(kAeadNonceSize), as_bytes(hex),
                               std::span(blob).subspan(kAeadNonceSize));
  wipe(hex);
  if (!sealed) {
    if (sealed.error().kind == AeadError::Kind::Init) {
      return std::unexpected(fmt::format("初始化加密器失败: {}", sealed.error().detail));
    }
    return std::unexpected(std::string("加密 master key 失败"));
  }
  std::string json = nlohmann::json{{"encrypted_key", base64_encode(blob)}}.dump();
  // The previous backup stays in place until the rename, so a failed write does not cost the copy
  // that was there.
  if (auto w = write_json_atomically(dir / kMasterKeyCacheFile, as_bytes(json), *fs_); !w) return w;
  log::info(kTarget, "[CVDB] master key 本地备份已写入");
  return {};
}

// Needs no custody state, just the file's bytes and the device key. Each stage (JSON, Base64,
// length, tag, UTF-8, hex) has its own failure text, which tells a damaged file from a backup made
// under another device key.
std::expected<Key32, std::string> open_master_key_cache(ByteView file_bytes, const Key32& device_key) {
  std::string encoded;
  auto j = json_text::parse(std::string_view(reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size()));
  if (!j) return std::unexpected(fmt::format("解析 master key 缓存失败: {}", j.error().message));
  // at() throws when the member is missing or the document is not an object, and get() when it is
  // not a string; both become the same parse failure.
  try {
    encoded = j->at("encrypted_key").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("解析 master key 缓存失败: {}", e.what()));
  }
  auto blob = base64_decode(encoded);
  if (!blob) return std::unexpected(fmt::format("master key 缓存 Base64 解码失败: {}", blob.error()));
  // Guards the split below: a shorter blob could not hold both nonce and tag.
  if (blob->size() < kAeadNonceSize + kAeadTagSize) return std::unexpected(std::string("master key 缓存数据过短"));
  auto plain = aead_open(Aead::Aes256Gcm, device_key, ByteView(*blob).first(kAeadNonceSize),
                         ByteView(*blob).subspan(kAeadNonceSize));
  if (!plain) return std::unexpected(std::string("master key 缓存解密失败（device_id 可能已变更）"));
  SecretBytes held(std::move(*plain));
  std::string utf8_error;
  std::string_view text(reinterpret_cast<const char*>(held.bytes().data()), held.bytes().size());
  if (!is_valid_utf8(text, &utf8_error)) {
    return std::unexpected(fmt::format("master key 缓存解密后非 UTF-8: {}", utf8_error));
  }
  std::string why;
  auto key = key_from_hex(text, &why);
  if (!key) return std::unexpected(fmt::format("master key 缓存 hex 解码失败: {}", why));
  return *key;
}

// Three outcomes: a key, an empty optional when there is nothing to restore from, and an error
// when a file exists but cannot be read or opened. Callers must test both layers before using the
// key.
std::expected<std::optional<Key32>, std::string> KeyCustody::read_master_key_cache(const path& dir) {
  auto bytes = fs_->read_all(dir / kMasterKeyCacheFile);
  if (!bytes) {
    // Only a file that is not there counts as "no backup"; other read errors are reported.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Key32>{};
    return std::unexpected(fmt::format("读取 master key 缓存失败: {}", platform::error_text(bytes.error())));
  }
  auto dk = device_key();
  if (!dk) {
    log::warn(kTarget, "[CVDB] 无 device_id，无法解密 master key 本地备份");
    return std::optional<Key32>{};
  }
  auto key = open_master_key_cache(*bytes, *dk);
  if (!key) return std::unexpected(key.error());
  log::info(kTarget, "[CVDB] 从本地备份恢复 master key 成功");
  return std::optional<Key32>(*key);
}

// ---- data folder and memos ----------------------------------------------------------------------------

std::optional<path> KeyCustody::get_crypto_data_dir() const {
  std::shared_lock lock(dir_mutex_);
  return data_dir_;
}

void KeyCustody::set_crypto_data_dir(path dir) {
  {
    std::unique_lock lock(dir_mutex_);
    // The same folder again (a window that reloads while its account stays open logs in once more):
    // its master key and the keys derived from it stay what they were, and deriving them again
    // would cost every reload seconds of PBKDF2. The logout forgets the folder, and with it both.
    if (data_dir_ == dir) return;
    data_dir_ = std::move(dir);
  }
  // Called after dir_mutex_ is released: clearing waits for a running lookup, and readers of the
  // folder should not wait with it.
  clear_key_caches();
}

void KeyCustody::clear_crypto_data_dir() {
  {
    std::unique_lock lock(dir_mutex_);
    data_dir_.reset();
  }
  clear_key_caches();
}

void KeyCustody::clear_key_caches() {
  {
    // Waits until a lookup in progress has ended and stored its key, then drops that key. The two
    // mutexes are taken one after the other and not nested, so no lock order arises between them.
    std::lock_guard lock(master_mutex_);
    master_slot_.reset();
  }
  std::lock_guard lock(field_mutex_);
  // Field keys are filed by salt and count alone, without a trace of the master key, so entries
  // kept past a change of master key would be returned as if still valid.
  field_memo_.clear();
}

std::expected<Key32, std::string> KeyCustody::master_key_text_error() {
  auto key = get_or_restore_master_key(get_crypto_data_dir());
  if (!key) return std::unexpected(key.error().to_string());
  return *key;
}

std::expected<Key32, std::string> KeyCustody::derive_field_key_cached(Bytes salt_material, std::uint32_t iterations) {
  auto suffix = be32(iterations);
  // The count becomes part of both the salt and the memo key; 100000 adds the bytes 00 01 86 A0.
  // Its fixed width of four bytes keeps different pairs of salt and count from running into the
  // same memo key.
  salt_material.insert(salt_material.end(), suffix.begin(), suffix.end());
  {
    std::lock_guard lock(field_mutex_);
    // A hit returns without asking for the master key at all. On a miss the lock is released
    // first, since the master key lookup may block on the credential store.
    if (auto it = field_memo_.find(salt_material); it != field_memo_.end()) return it->second;
  }
  auto master = master_key_text_error();
  if (!master) return std::unexpected(master.error());
  // PBKDF2 runs outside the lock: two callers may derive the same key, and both get one value.
  auto key = pbkdf2_hmac_sha256_key(master->view(), salt_material, iterations);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(field_mutex_);
  // The salt is moved only now, after the derivation has used it.
  field_memo_.insert_or_assign(std::move(salt_material), *key);
  return *key;
}

bool KeyCustody::field_key_memo_contains(ByteView memo_key) const {
  std::lock_guard lock(field_mutex_);
  // Takes the complete salt, including the four count bytes that derive_field_key_cached appends.
  return field_memo_.contains(Bytes(memo_key.begin(), memo_key.end()));
}

std::size_t KeyCustody::field_key_memo_size() const {
  std::lock_guard lock(field_mutex_);
  return field_memo_.size();
}

// ---- process instance ------------------------------------------------------------------------------------

KeyCustody& key_custody() {
  // Built on first use, which the language makes safe with concurrent callers. It starts with the
  // default dependencies, so backups are skipped until set_device_id_source is called.
  static KeyCustody custody;
  return custody;
}

std::expected<Key32, MasterKeyError> get_or_restore_master_key(std::optional<path> data_dir) {
  return key_custody().get_or_restore_master_key(std::move(data_dir));
}
std::expected<void, std::string> save_master_key_to_keychain(const Key32& key) {
  return key_custody().save_master_key_to_keychain(key);
}
std::expected<void, std::string> write_master_key_cache(const path& data_dir, const Key32& key) {
  return key_custody().write_master_key_cache(data_dir, key);
}
std::expected<std::optional<Key32>, std::string> read_master_key_cache(const path& data_dir) {
  return key_custody().read_master_key_cache(data_dir);
}
std::optional<path> get_crypto_data_dir() { return key_custody().get_crypto_data_dir(); }
void set_crypto_data_dir(path dir) { key_custody().set_crypto_data_dir(std::move(dir)); }
void clear_crypto_data_dir() { key_custody().clear_crypto_data_dir(); }
void clear_key_caches() { key_custody().clear_key_caches(); }

// ---- files and escrow ---------------------------------------------------------------------------------------

std::expected<void, std::string> write_json_atomically(const path& target, ByteView bytes, platform::FileSystem& fs) {
  // Every write of one file goes through the same temporary name; two writers at once (the page's
  // salt fetch and refresh) would interleave their bytes in it. One writer at a time in the process;
  // the single-instance guard keeps other processes out.
  static std::mutex writing;
  std::lock_guard lock(writing);
  path tmp = target;
  // "master_key_cache.json" gives "master_key_cache.json.tmp" in the same folder, so the rename
  // stays within one directory. Targets that differ only in their extension share this name.
  tmp.replace_extension(".json.tmp");
  auto file = fs.create(tmp);
  if (!file) return std::unexpected(fmt::format("创建临时文件失败: {}", platform::error_text(file.error())));
  if (auto ec = (*file)->write_all(bytes)) return std::unexpected(fmt::format("写入临时文件失败: {}", platform::error_text(ec)));
  // Content is flushed before the rename, so that after a power loss the target name does not
  // point at data that had not reached the disk.
  if (auto ec = (*file)->sync()) return std::unexpected(fmt::format("同步临时文件失败: {}", platform::error_text(ec)));
  if (auto ec = (*file)->close()) return std::unexpected(fmt::format("同步临时文件失败: {}", platform::error_text(ec)));
  if (auto ec = fs.rename(tmp, target)) {
    (void)fs.remove(tmp);
    return std::unexpected(fmt::format("重命名目标文件失败: {}", platform::error_text(ec)));
  }
  // Follows the rename to make the new directory entry durable too; its outcome does not affect
  // the result.
  fs.sync_dir(target.parent_path());
  return {};
}

std::expected<Bytes, std::string> escrow_encrypt_master_key(std::string_view public_pem, ByteView plain) {
  auto r = rsa_oaep_sha256_encrypt(public_pem, plain, as_bytes(kEscrowLabel));
  if (r) return std::move(*r);
  // A key that cannot be used is told apart from a failed encryption, because the first points to
  // the PEM text that was passed in.
  if (r.error().kind == RsaError::Kind::Key) return std::unexpected(fmt::format("解析 RSA 公钥失败: {}", r.error().detail));
  return std::unexpected(fmt::format("RSA 加密失败: {}", r.error().detail));
}

nlohmann::ordered_json MasterKeyEscrowBody::to_json() const {
  // ordered_json keeps members in the order they are added, so the order of these assignments is
  // the order in the request body.
  nlohmann::ordered_json j;
  j["encrypted_master_key"] = encrypted_master_key;
  j["master_key_hash"] = master_key_hash;
  j["rsa_public_key_fingerprint"] = rsa_public_key_fingerprint;
  j["matcher_db_id"] = matcher_db_id;
  return j;
}

nlohmann::ordered_json RecoverRequestBody::to_json() const {
  nlohmann::ordered_json j;
  j["reason"] = reason;
  return j;
}

}  // namespace corvalen::crypto
