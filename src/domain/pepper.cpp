/*
 * Turns contact values into keyed hashes, so that two equal values of one account can be found
 * without comparing plain text. A value is trimmed, then hashed under an account key that comes
 * from the cache or is derived from the pepper and the account id. The pepper comes from the
 * environment variable if that is set, otherwise from the credential store, where a missing entry
 * leads to a new one. Three locks guard the stored entry, the loaded pepper and the derived keys;
 * no method holds two of them at once.
 */
#include "domain/pepper.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "keys/master_key.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

// The target these lines were always written under, kept so that log readers find them.
constexpr const char* kTarget = "corvalen::commands::security";
// Prefix, iteration count and pepper all enter the account key, so changing one of them makes the
// hashes already stored stop matching new ones.
constexpr std::string_view kAccountKeySalt = "morel_tuska:";
constexpr std::uint32_t kAccountKeyIterations = 100000;
constexpr std::size_t kAccountKeyLimit = 1000;

using crypto::kCredentialService;

// The environment variable when it is set and valid UTF-8 (empty included).
std::optional<std::string> pepper_from_env() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* v = std::getenv(std::string(kPepperEnv).c_str());
  if (!v || !crypto::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string new_pepper() {
  // The pepper is the Base64 text itself: key derivation takes the bytes of that text, not these
  // 32 raw bytes.
  crypto::SecretBytes raw(crypto::random_bytes(32));
  return crypto::base64_encode(raw.view());
}

}  // namespace

PepperKeeper::PepperKeeper(std::function<platform::CredentialStore&()> store)
    : store_(store ? std::move(store) : [] () -> platform::CredentialStore& { return platform::credential_store(); }) {}

AppResult<std::string> PepperKeeper::load_master_pepper() {
  if (auto env = pepper_from_env()) {
    // A variable that is set but empty is an error and does not fall through to the keychain,
    // which may hold a different pepper.
    if (env->empty()) return fail(AppError::config(fmt::format("环境变量 {} 不能为空", kPepperEnv)));
    return *env;
  }
  // One creator at a time, and the entry read again inside: a pepper stored by another caller
  // meanwhile is adopted, never overwritten.
  std::lock_guard creation(creation_mutex_);
  auto entry = store().entry(kCredentialService, kPepperEntry);
  if (!entry) return fail(AppError::unknown(fmt::format("创建密钥环条目失败: {}", entry.error().message)));
  auto secret = entry->get_password();
  if (secret) {
    if (secret->empty()) return fail(AppError::config("系统密钥链中的 Pepper 不能为空"));
    return std::move(*secret);
  }
  // Only a definite "no entry" may lead to a new pepper. Other errors can hide an existing one,
  // and replacing it would orphan the hashes made with it.
  if (!secret.error().no_entry()) {
    log::error(kTarget, "[Security] Keychain 临时不可用: {}，拒绝生成新 Pepper", secret.error().message);
    return fail(AppError::unknown(fmt::format(
        "系统密钥链临时不可用（{}），无法获取 Pepper。请重启应用或检查系统设置。生成新 Pepper 将导致所有哈希索引永久失效。",
        secret.error().message)));
  }
  log::info(kTarget, "[Security] 首次运行，自动生成主 Pepper...");
  std::string pepper = new_pepper();
  // The pepper is handed out only once it is stored; otherwise hashes would be written under a
  // value that the next start could not read.
  if (auto w = entry->set_password(pepper); !w) {
    crypto::wipe(pepper);
    return fail(AppError::unknown(fmt::format("存储 Pepper 到系统密钥链失败: {}", w.error().message)));
  }
  log::info(kTarget, "[Security] 主 Pepper 已存储到系统密钥链");
  return pepper;
}

AppResult<std::string> PepperKeeper::master_pepper() {
  {
    // Released before the keychain is read, so several first callers may load at the same time;
    // the check after loading makes them agree on one value.
    std::lock_guard lock(pepper_mutex_);
    if (master_pepper_) return *master_pepper_;
  }
  auto loaded = load_master_pepper();
  if (!loaded) return loaded;
  std::lock_guard lock(pepper_mutex_);
  if (!master_pepper_) master_pepper_ = std::move(*loaded);  // the first value to arrive stays
  return *master_pepper_;
}

AppResult<std::string> PepperKeeper::deterministic_hash(std::string_view value, std::int64_t account_id) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::string(kEmptyHash);

  std::optional<crypto::Key32> key;
  {
    std::shared_lock lock(cache_mutex_);
    // The key is copied out, so a later eviction by another thread cannot touch it.
    if (auto it = account_keys_.find(account_id); it != account_keys_.end()) key = it->second;
  }
  if (!key) {
    auto pepper = master_pepper();
    if (!pepper) return fail(pepper.error());
    std::string salt = fmt::format("{}{}", kAccountKeySalt, account_id);
    auto derived = crypto::pbkdf2_hmac_sha256_key(crypto::as_bytes(*pepper), crypto::as_bytes(salt), kAccountKeyIterations);
    // Wipes this call's copy; the one kept in master_pepper_ stays for other accounts.
    crypto::wipe(*pepper);
    if (!derived) return fail(AppError::crypto(derived.error()));
    key = *derived;
    std::unique_lock lock(cache_mutex_);
    // With 1000 keys cached, a new account first evicts whichever entry the map lists first, not
    // the oldest, so the size stays at 1000. An account that a parallel call has added meanwhile
    // is overwritten without an eviction. An evicted account only pays for its derivation again.
    if (account_keys_.size() > kAccountKeyLimit - 1 && !account_keys_.contains(account_id)) {
      account_keys_.erase(account_keys_.begin());
    }
    account_keys_.insert_or_assign(account_id, *key);
  }
  return crypto::hex_encode(crypto::hmac_sha256(key->view(), crypto::as_bytes(trimmed)));
}

bool PepperKeeper::is_pepper_initialized() {
  if (pepper_from_env()) return true;
  auto entry = store().entry(kCredentialService, kPepperEntry);
  if (!entry) {
    log::warn(kTarget, "[加密] 创建密钥环条目失败: {}", entry.error().message);
    return false;
  }
  auto secret = entry->get_password();
  if (secret) {
    bool present = !secret->empty();
    crypto::wipe(*secret);
    return present;
  }
  // A missing entry is the normal state before first use, so it is not logged.
  if (!secret.error().no_entry()) log::warn(kTarget, "[加密] 读取 pepper 失败（非 NoEntry）: {}", secret.error().message);
  return false;
}

// Looks at the keychain entry alone, not at the environment variable, and leaves master_pepper_
// unset.
AppResult<void> PepperKeeper::init_encryption_pepper() {
  std::lock_guard creation(creation_mutex_);
  auto entry = store().entry(kCredentialService, kPepperEntry);
  if (!entry) return fail(AppError::unknown(fmt::format("创建密钥环条目失败: {}", entry.error().message)));
  auto secret = entry->get_password();
  if (secret) {
    bool present = !secret->empty();
    crypto::wipe(*secret);
    if (present) return {};
  } else if (!secret.error().no_entry()) {
    return fail(AppError::unknown(
        fmt::format("系统密钥链临时不可用（{}），无法检查 Pepper 状态。请重启应用。", secret.error().message)));
  }
  std::string pepper = new_pepper();
  auto w = entry->set_password(pepper);
  crypto::wipe(pepper);
  if (!w) return fail(AppError::unknown(fmt::format("存储 Pepper 失败: {}", w.error().message)));
  return {};
}

std::size_t PepperKeeper::cached_account_keys() const {
  std::shared_lock lock(cache_mutex_);
  return account_keys_.size();
}

PepperKeeper& pepper_keeper() {
  static PepperKeeper keeper;
  return keeper;
}

AppResult<std::string> deterministic_hash(std::string_view value, std::int64_t account_id) {
  return pepper_keeper().deterministic_hash(value, account_id);
}

}  // namespace corvalen
