// The keychain pepper and the keyed duplicate-check hash of contact values (phone_hash and
// wechat_hash of members). The member writes, the appliers of received members and the pepper
// commands (commands/security) use it. PepperKeeper is thread-safe; creating a pepper runs under
// one lock with a fresh read of the entry inside it, so two callers never store two different
// peppers. The master pepper, once loaded, is kept for the life of the process (logout included).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "platform/credential_store.hpp"
#include "utils/crypto.hpp"

namespace corvalen {

inline constexpr std::string_view kPepperEntry = "DETERMINISTIC_HASH_PEPPER";
inline constexpr std::string_view kPepperEnv = "DETERMINISTIC_HASH_PEPPER";
inline constexpr std::string_view kEmptyHash = "__EMPTY__";

class PepperKeeper {
 public:
  // `store` gives the credential store (platform::credential_store by default).
  explicit PepperKeeper(std::function<platform::CredentialStore&()> store = {});
  PepperKeeper(const PepperKeeper&) = delete;
  PepperKeeper& operator=(const PepperKeeper&) = delete;

  // 64 lower-case hex digits of HMAC-SHA256 over the trimmed value under the account's key, or
  // "__EMPTY__" for a value that is blank after trimming. Fails with the pepper's load failures.
  AppResult<std::string> deterministic_hash(std::string_view value, std::int64_t account_id);
  // Whether a pepper is there to use (the environment variable, or a non-empty entry). Never fails.
  bool is_pepper_initialized();
  // Creates the entry when it is missing or empty; leaves a non-empty one alone.
  AppResult<void> init_encryption_pepper();

  std::size_t cached_account_keys() const;

 private:
  platform::CredentialStore& store() const { return store_(); }
  AppResult<std::string> master_pepper();
  AppResult<std::string> load_master_pepper();

  std::function<platform::CredentialStore&()> store_;
  std::mutex creation_mutex_;  // around read, generate and write of a new pepper
  std::mutex pepper_mutex_;    // the set-once cell
  std::optional<std::string> master_pepper_;
  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::int64_t, crypto::Key32> account_keys_;
};

// The process's pepper.
PepperKeeper& pepper_keeper();
AppResult<std::string> deterministic_hash(std::string_view value, std::int64_t account_id);

}  // namespace corvalen
