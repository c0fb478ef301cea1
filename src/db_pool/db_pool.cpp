#include "db_pool/db_pool.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvalen::db {

using SteadyClock = std::chrono::steady_clock;

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, Connection conn, SteadyClock::time_point opened)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_.is_open()) pool_->give_back(std::move(conn_), opened_);
}

DbValue<std::shared_ptr<DbPool>> DbPool::open(const std::filesystem::path& path, PoolOptions options) {
  std::shared_ptr<DbPool> pool(new DbPool(path, options));
  auto first = pool->open_connection();
  if (!first) return std::unexpected(first.error());
  auto now = SteadyClock::now();
  pool->idle_.push_back(Idle{std::move(*first), now, now});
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
  if (options_.synchronous_normal) {
    if (auto r = conn->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  }
  if (options_.foreign_keys) {
    if (auto r = conn->exec("PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());
  }
  if (auto r = conn->exec(fmt::format("PRAGMA cache_size=-{}", options_.cache_size_kib)); !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

DbValue<PooledConnection> DbPool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = SteadyClock::now() + options_.acquire_timeout;
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto leave_queue = [&] {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    available_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave_queue();
      return std::unexpected(std::string("pool closed"));
    }
    const bool my_turn = waiters_.front() == ticket;
    if (my_turn) {
      auto now = SteadyClock::now();
      while (!idle_.empty()) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        bool stale = now - idle.idle_since > options_.idle_timeout || now - idle.opened > options_.max_lifetime;
        // A connection is checked before use; a broken or stale one is replaced.
        if (!stale && idle.conn.exec("SELECT 1")) {
          leave_queue();
          return PooledConnection(shared_from_this(), std::move(idle.conn), idle.opened);
        }
        --open_count_;
      }
      if (open_count_ < options_.max_connections) {
        ++open_count_;
        leave_queue();
        lock.unlock();
        auto c = open_connection();
        if (!c) {
          std::lock_guard relock(mutex_);
          --open_count_;
          available_.notify_all();
          return std::unexpected(c.error());
        }
        return PooledConnection(shared_from_this(), std::move(*c), SteadyClock::now());
      }
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && SteadyClock::now() >= deadline) {
      leave_queue();
      return std::unexpected(std::string("pool timed out while waiting for an open connection"));
    }
  }
}

void DbPool::give_back(Connection conn, SteadyClock::time_point opened) {
  std::lock_guard lock(mutex_);
  auto now = SteadyClock::now();
  if (closed_ || now - opened > options_.max_lifetime) {
    conn.close();
    --open_count_;
  } else {
    idle_.push_back(Idle{std::move(conn), opened, now});
  }
  available_.notify_all();
}

void DbPool::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  open_count_ -= idle_.size();
  idle_.clear();
  available_.notify_all();
}

void DbPool::close_and_wait() {
  close();
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return open_count_ == 0; });
}

bool DbPool::close_and_wait_for(std::chrono::milliseconds limit) {
  close();
  std::unique_lock lock(mutex_);
  return available_.wait_for(lock, limit, [&] { return open_count_ == 0; });
}

std::size_t DbPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool DbPool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

DbResult run_migrations(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return run_migrations(**conn);
}

DbResult run_migrations(const PoolHandle& pool, std::span<const EmbeddedMigration> migrations) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return run_migrations(**conn, migrations);
}

}  // namespace corvalen::db
