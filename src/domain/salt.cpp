/*
 * Keeps one cloud salt in memory and hands it out only while the account it was stamped with is
 * the bound one and its expiry has not passed. Binding and storing are separate steps: the account
 * has to be bound first, because store_cached_salt stamps the salt with the binding of that
 * moment. Storing also wakes the threads in wait_for_cloud_salt, which run the same check as
 * current_cloud_salt before they go on.
 */
#include "domain/salt.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::domain::salt";

struct CachedSalt {
  std::int64_t account_id = 0;
  crypto::Key32 salt;
  // Compared at each use; no timer removes an expired salt, which stays cached until it is
  // replaced or cleared.
  SaltClock::time_point expires_at;
};

struct SaltCache {
  std::shared_mutex mutex;
  std::optional<CachedSalt> cached;
  // Told whenever a salt is stored, so that work waiting for one goes on.
  std::condition_variable_any stored;
};

SaltCache& salt_cache() {
  static SaltCache cache;
  return cache;
}

// Zero means that no account is bound. It is read without the cache's mutex, so the stamp in the
// cached salt is what ties the two together.
std::atomic<std::int64_t>& bound_account() {
  static std::atomic<std::int64_t> account{0};
  return account;
}

}  // namespace

nlohmann::ordered_json CloudSaltStatus::to_json() const {
  nlohmann::ordered_json j;
  j["available"] = available;
  j["expired"] = expired;
  j["revoked"] = revoked;
  j["expiresAt"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json(nullptr);
  if (device_error) j["deviceError"] = *device_error;
  return j;
}

void to_json(nlohmann::ordered_json& j, const CloudSaltStatus& s) { j = s.to_json(); }

// Strictly earlier: a salt whose expiry equals the current instant is still valid.
bool salt_expired(SaltClock::time_point expires_at) { return expires_at < SaltClock::now(); }

std::string salt_expiry_text(SaltClock::time_point expires_at) { return timefmt::rfc3339_utc(expires_at); }

namespace {

// The salt of the bound account, read with the cache's mutex held.
AppResult<crypto::Key32> bound_salt(const SaltCache& cache) {
  std::int64_t bound = bound_account().load();
  if (bound <= 0) return fail(AppError::unknown("本进程尚未绑定账号，不采用任何缓存的 cloud_salt"));
  if (!cache.cached) return fail(AppError::unknown("cloud_salt 未获取，请先登录联网获取"));
  // Guards the moment in which the binding has already moved but the old salt is not yet dropped.
  if (cache.cached->account_id != bound)
    return fail(AppError::unknown(
        fmt::format("cloud_salt 属于账号 {}，当前账号是 {}，需重新获取", cache.cached->account_id, bound)));
  if (salt_expired(cache.cached->expires_at)) return fail(AppError::unknown("cloud_salt 已过期，请重新获取"));
  return cache.cached->salt;
}

}  // namespace

AppResult<crypto::Key32> current_cloud_salt() {
  auto& cache = salt_cache();
  std::shared_lock lock(cache.mutex);
  return bound_salt(cache);
}

bool wait_for_cloud_salt(std::stop_token stop) {
  auto& cache = salt_cache();
  std::unique_lock lock(cache.mutex);
  // The wait gives up the mutex while sleeping and repeats the full check after each wake-up, so a
  // salt that is expired or stamped for another account does not end it. When stop is requested,
  // the result is that of the last check.
  return cache.stored.wait(lock, stop, [&] { return bound_salt(cache).has_value(); });
}

void bind_salt_account(std::int64_t account_id) {
  if (account_id <= 0) return;
  // The binding moves before the cache is locked, so readers refuse the old salt from this point
  // on. Binding the same account again returns early and keeps its salt.
  std::int64_t previous = bound_account().exchange(account_id);
  if (previous == account_id) return;
  auto& cache = salt_cache();
  std::unique_lock lock(cache.mutex);
  if (cache.cached) log::info(kLog, "[salt] 账号 {} → {}：内存中的盐属于上一个账号，已作废", previous, account_id);
  cache.cached.reset();
}

void unbind_salt_account() {
  std::int64_t previous = bound_account().exchange(0);
  {
    auto& cache = salt_cache();
    std::unique_lock lock(cache.mutex);
    cache.cached.reset();
  }
  if (previous != 0) log::info(kLog, "[salt] 账号 {} 已登出，绑定与内存中的盐一并作废", previous);
}

std::int64_t salt_bound_account() { return bound_account().load(); }

AppResult<void> store_cached_salt(const crypto::Key32& salt, SaltClock::time_point expires_at) {
  auto& cache = salt_cache();
  std::unique_lock lock(cache.mutex);
  // With no account bound the stamp is 0, and such a salt is not handed out, since bound_salt
  // refuses a binding of 0 first.
  cache.cached = CachedSalt{bound_account().load(), salt, expires_at};
  // Unlocked before notifying, so that woken threads do not run straight into a held mutex.
  lock.unlock();
  cache.stored.notify_all();
  return {};
}

AppResult<void> clear_cached_salt() {
  auto& cache = salt_cache();
  std::unique_lock lock(cache.mutex);
  cache.cached.reset();
  return {};
}

AppResult<CloudSaltStatus> cached_salt_status() {
  auto& cache = salt_cache();
  std::shared_lock lock(cache.mutex);
  if (!cache.cached) return CloudSaltStatus::none();
  bool expired = salt_expired(cache.cached->expires_at);
  return CloudSaltStatus{!expired, expired, false, salt_expiry_text(cache.cached->expires_at), std::nullopt};
}

}  // namespace corvalen
