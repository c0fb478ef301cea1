#include "domain/pool.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace corvalen {

AppResult<db::PoolHandle> SharedPool::get() const {
  std::shared_lock lock(mutex_);
  if (!pool_) return fail(AppError::config("数据库未初始化，请先登录"));
  return pool_;
}

db::PoolHandle SharedPool::replace(db::PoolHandle pool, std::int64_t account_id) {
  std::unique_lock lock(mutex_);
  std::swap(pool_, pool);
  account_id_ = account_id;
  return pool;
}

db::PoolHandle SharedPool::take() { return take_with_account().first; }

std::pair<db::PoolHandle, std::int64_t> SharedPool::take_with_account() {
  std::unique_lock lock(mutex_);
  return {std::exchange(pool_, nullptr), std::exchange(account_id_, 0)};
}

db::PoolHandle SharedPool::try_take(bool& locked) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  locked = lock.owns_lock();
  if (!locked) return nullptr;
  return std::exchange(pool_, nullptr);
}

bool SharedPool::has_pool() const {
  std::shared_lock lock(mutex_);
  return pool_ != nullptr;
}

std::int64_t SharedPool::installed_account() const {
  std::shared_lock lock(mutex_);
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
