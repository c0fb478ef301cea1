#include "db_pool/db_pool.hpp"

#include <fmt/format.h>

namespace corvalen::db {

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_.is_open()) pool_->give_back(std::move(conn_));
}

DbValue<std::shared_ptr<DbPool>> DbPool::open(const std::filesystem::path& path, PoolOptions options) {
  std::shared_ptr<DbPool> pool(new DbPool(path, options));
  auto first = pool->open_connection();
  if (!first) return std::unexpected(first.error());
  pool->idle_.push_back(std::move(*first));
  pool->open_count_ = 1;
  return pool;
}

DbPool::~DbPool() { close(); }

DbValue<Connection> DbPool::open_connection() const {
  auto conn = Connection::open(path_);
  if (!conn) return conn;
  conn->set_busy_timeout_ms(options_.busy_timeout_ms);
  if (options_.wal) {
    if (auto r = conn->exec("PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  }
  if (options_.foreign_keys) {
    if (auto r = conn->exec("PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());
  }
  return conn;
}

DbValue<PooledConnection> DbPool::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::unexpected(std::string("pool closed"));
    if (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(shared_from_this(), std::move(c));
    }
    if (open_count_ < options_.max_connections) {
      ++open_count_;
      lock.unlock();
      auto c = open_connection();
      if (!c) {
        std::lock_guard relock(mutex_);
        --open_count_;
        available_.notify_one();
        return std::unexpected(c.error());
      }
      return PooledConnection(shared_from_this(), std::move(*c));
    }
    available_.wait(lock);
  }
}

void DbPool::give_back(Connection conn) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    conn.close();
    --open_count_;
  } else {
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

void DbPool::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  open_count_ -= idle_.size();
  idle_.clear();
  available_.notify_all();
}

bool DbPool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace corvalen::db
