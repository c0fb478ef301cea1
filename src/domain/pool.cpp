/*
 * Hands out copies of one database pool handle to many readers while the login and exit steps
 * exchange it. Readers take the shared lock, and methods that change the state take the exclusive
 * one. A pool installed as not settled blocks get() until settle() names that same pool, or until
 * it is replaced by a settled one or taken out. Waiters are notified after the lock is released,
 * so they can take it at once.
 */
#include "domain/pool.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace corvalen {

AppResult<db::PoolHandle> SharedPool::get() const {
  std::shared_lock lock(mutex_);
  // The wait also ends when the pool disappears, so the null check has to come after it.
  if (!settled_) settled_cv_.wait(lock, [this] { return settled_ || !pool_; });
  if (!pool_) return fail(AppError::config("数据库未初始化，请先登录"));
  return pool_;
}

db::PoolHandle SharedPool::replace(db::PoolHandle pool, std::int64_t account_id, bool settled) {
  {
    std::unique_lock lock(mutex_);
    // The parameter now holds the old pool, which leaves the lock unreleased and reaches the
    // caller.
    std::swap(pool_, pool);
    account_id_ = account_id;
    settled_ = settled;
  }
  settled_cv_.notify_all();
  return pool;
}

void SharedPool::settle(const db::PoolHandle& pool) {
  {
    std::unique_lock lock(mutex_);
    // A late settle() for a pool already replaced must not open the gate for its successor.
    if (pool_ != pool) return;
    settled_ = true;
  }
  settled_cv_.notify_all();
}

db::PoolHandle SharedPool::take() { return take_with_account().first; }

std::pair<db::PoolHandle, std::int64_t> SharedPool::take_with_account() {
  std::pair<db::PoolHandle, std::int64_t> taken;
  {
    std::unique_lock lock(mutex_);
    taken = {std::exchange(pool_, nullptr), std::exchange(account_id_, 0)};
    settled_ = true;
  }
  // Callers waiting for the opening to settle find the state empty.
  settled_cv_.notify_all();
  return taken;
}

db::PoolHandle SharedPool::try_take(bool& locked) {
  db::PoolHandle taken;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    locked = lock.owns_lock();
    if (!locked) return nullptr;
    taken = std::exchange(pool_, nullptr);
    settled_ = true;
  }
  settled_cv_.notify_all();
  return taken;
}

bool SharedPool::has_pool() const {
  std::shared_lock lock(mutex_);
  return pool_ != nullptr;
}

std::int64_t SharedPool::installed_account() const {
  std::shared_lock lock(mutex_);
  // The id counts only together with a pool: try_take() empties pool_ but leaves account_id_.
  return pool_ ? account_id_ : 0;
}

AppResult<db::PoolHandle> get_pool(const SharedPool& shared) { return shared.get(); }

std::atomic<std::int64_t>& open_account_id() {
  static std::atomic<std::int64_t> id{0};
  return id;
}

std::filesystem::path user_db_path(const std::filesystem::path& data_dir, std::int64_t account_id) {
  return data_dir / "pb_data" / fmt::format("matchmaker_{}.db", account_id);
}

}  // namespace corvalen
