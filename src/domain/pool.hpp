// The shared pool state: the open account database's pool behind a read-write lock, the marker of
// the account whose plain database is open, and the path of an account's database file.
// Thread-safe: the lock is held only to clone or swap the handle, never while a query runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class SharedPool {
 public:
  // A clone of the open pool, or CONFIG_ERROR "数据库未初始化，请先登录".
  AppResult<db::PoolHandle> get() const;
  // Installs a pool (opened for `account_id`) and returns the one it replaced (empty when none).
  db::PoolHandle replace(db::PoolHandle pool, std::int64_t account_id = 0);
  // Takes the pool out, leaving the state empty.
  db::PoolHandle take();
  // Takes the pool out together with the account it was opened for.
  std::pair<db::PoolHandle, std::int64_t> take_with_account();
  // Takes the pool out only when the write lock is free at once; used by the exit sequence.
  // `locked` tells whether the lock could be had.
  db::PoolHandle try_take(bool& locked);
  bool has_pool() const;
  // The account the installed pool was opened for; 0 when there is none. The pool stays in place.
  std::int64_t installed_account() const;

 private:
  mutable std::shared_mutex mutex_;
  db::PoolHandle pool_;
  std::int64_t account_id_ = 0;
};

// The pool of the open account database, or CONFIG_ERROR "数据库未初始化，请先登录".
AppResult<db::PoolHandle> get_pool(const SharedPool& shared);

// The account (the cloud's matcher_db_id) whose plain database file is open; 0 when none.
std::atomic<std::int64_t>& open_account_id();

// data_dir / "pb_data" / "matchmaker_{id}.db". Creates and checks nothing.
std::filesystem::path user_db_path(const std::filesystem::path& data_dir, std::int64_t account_id);

}  // namespace corvalen
