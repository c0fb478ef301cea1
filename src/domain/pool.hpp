// The shared pool state: the open account database's pool behind a read-write lock, the marker of
// the account whose plain database is open, and the path of an account's database file.
// Thread-safe: the lock is held only to clone or swap the handle, never while a query runs.
// A pool may be installed before the work of its opening has ended (the login's expiry check runs
// behind the login's answer): until that work settles it, a caller of get() waits, so that no
// command reads or writes the database before the opening is complete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class SharedPool {
 public:
  // A clone of the open pool, or CONFIG_ERROR "数据库未初始化，请先登录". Waits while the installed
  // pool is not settled yet; a pool taken out meanwhile ends the wait with the error.
  AppResult<db::PoolHandle> get() const;
  // Installs a pool (opened for `account_id`) and returns the one it replaced (empty when none).
  // With `settled` false, get() holds its callers until settle() is called with this pool.
  db::PoolHandle replace(db::PoolHandle pool, std::int64_t account_id = 0, bool settled = true);
  // The work of `pool`'s opening has ended: get() hands it out. Nothing when another pool (or none)
  // is installed by now.
  void settle(const db::PoolHandle& pool);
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
  mutable std::condition_variable_any settled_cv_;
  db::PoolHandle pool_;
  std::int64_t account_id_ = 0;
  bool settled_ = true;
};

// The pool of the open account database, or CONFIG_ERROR "数据库未初始化，请先登录".
AppResult<db::PoolHandle> get_pool(const SharedPool& shared);

// The account (the cloud's matcher_db_id) whose plain database file is open; 0 when none.
std::atomic<std::int64_t>& open_account_id();

// data_dir / "pb_data" / "matchmaker_{id}.db". Creates and checks nothing.
std::filesystem::path user_db_path(const std::filesystem::path& data_dir, std::int64_t account_id);

}  // namespace corvalen
