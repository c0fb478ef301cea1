/*
 * Opens one pool, migrates it before handing it to the app, and keeps a handle of its own for the
 * destructor to close.
 */
#include "support/account_db.hpp"

#include <stdexcept>

#include "db/migrations.hpp"
#include "domain/pool.hpp"

namespace corvalen::test {

AccountDb::AccountDb(TestApp& app, std::int64_t account_id) : app_(app), data_dir_(home_.app_data_dir()) {
  file_ = user_db_path(data_dir_, account_id);
  std::filesystem::create_directories(file_.parent_path());
  auto pool = db::DbPool::open(file_);
  if (!pool) throw std::runtime_error(pool.error());
  pool_ = *pool;
  if (auto r = db::run_migrations(pool_); !r) throw std::runtime_error(r.error());
  app_.shared_pool->replace(pool_);
}

AccountDb::~AccountDb() {
  if (auto p = app_.shared_pool->take()) p->close_and_wait();
  // The shared slot may by now be empty or hold another pool; if it held this one, close_and_wait
  // runs twice on it.
  if (pool_) pool_->close_and_wait();
}

db::Connection AccountDb::connect() const {
  auto c = db::Connection::open(file_);
  if (!c) throw std::runtime_error(c.error());
  c->set_busy_timeout_ms(5000);
  return std::move(*c);
}

}  // namespace corvalen::test
