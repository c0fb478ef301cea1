#include "db_pool/db_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <execinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace corvalen::db {

using SteadyClock = std::chrono::steady_clock;

namespace {

std::string where_text(const std::source_location& at) {
  return fmt::format("{}:{} ({})", at.file_name(), at.line(), at.function_name());
}

void report_nested_acquire(const NestedAcquire& nested) {
  const std::string text = fmt::format("a thread that holds a connection of this pool (taken at {}) acquires another at {}",
                                       where_text(nested.holder), where_text(nested.caller));
#ifdef CORVALEN_CHECKED_POOL
  // The stack names every frame between the two acquires (addr2line turns the offsets into lines).
  std::fprintf(stderr, "nested pool acquire: %s\n", text.c_str());
  std::fflush(stderr);
  void* frames[48];
  backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
  std::abort();
#else
  log::error("corvalen::db_pool", "nested pool acquire: {}", text);
#endif
}

std::atomic<NestedAcquireHandler> nested_acquire_handler{&report_nested_acquire};

}  // namespace

void set_nested_acquire_handler(NestedAcquireHandler handler) {
  nested_acquire_handler.store(handler ? handler : &report_nested_acquire);
}

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, Connection conn, SteadyClock::time_point opened,
                                   std::uint64_t holder, bool writer)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened), holder_(holder), writer_(writer) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_.is_open()) pool_->give_back(std::move(conn_), opened_, holder_, writer_);
}

DbValue<std::shared_ptr<DbPool>> DbPool::open(const std::filesystem::path& path, PoolOptions options) {
  std::shared_ptr<DbPool> pool(new DbPool(path, options));
  auto first = pool->open_connection(true);
  if (!first) return std::unexpected(first.error());
  auto now = SteadyClock::now();
  pool->idle_.push_back(Idle{std::move(*first), now, now});
  pool->open_count_ = 1;
  return pool;
}

DbPool::~DbPool() { close(); }

DbValue<Connection> DbPool::open_connection(bool create) const {
  auto conn = Connection::open(path_, create);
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

std::uint64_t DbPool::add_holder_locked(const std::source_location& caller) {
  const std::uint64_t id = next_holder_++;
  holders_.push_back(Holder{id, std::this_thread::get_id(), caller});
  return id;
}

DbValue<PooledConnection> DbPool::acquire(std::source_location caller) { return borrow(caller, false); }

DbValue<PooledConnection> DbPool::acquire_for_write(std::source_location caller) { return borrow(caller, true); }

DbValue<PooledConnection> DbPool::borrow(const std::source_location& caller, bool writer) {
  std::unique_lock lock(mutex_);
  if (options_.check_nested_acquire) {
    const auto me = std::this_thread::get_id();
    auto held = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& h) { return h.thread == me; });
    if (held != holders_.end()) {
      const NestedAcquire nested{held->where, caller};
      lock.unlock();
      nested_acquire_handler.load()(nested);
      lock.lock();
    }
  }
  const auto deadline = SteadyClock::now() + options_.acquire_timeout;
  const auto timed_out = [] { return std::unexpected(std::string("pool timed out while waiting for an open connection")); };
  if (writer) {
    // A writer's turn first, holding nothing meanwhile.
    ++waiting_writers_;
    while (writers_ >= std::max<std::size_t>(options_.max_writers, 1) && !closed_) {
      if (available_.wait_until(lock, deadline) == std::cv_status::timeout && SteadyClock::now() >= deadline) {
        --waiting_writers_;
        return timed_out();
      }
    }
    --waiting_writers_;
    if (closed_) return std::unexpected(std::string("pool closed"));
    ++writers_;
  }
  // Every way out without a connection gives the writer's turn back.
  auto give_turn_back = [&] {
    if (!writer) return;
    --writers_;
    available_.notify_all();
  };
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto leave_queue = [&] {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    available_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave_queue();
      give_turn_back();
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
          return PooledConnection(shared_from_this(), std::move(idle.conn), idle.opened, add_holder_locked(caller),
                                  writer);
        }
        --open_count_;
      }
      if (open_count_ < options_.max_connections) {
        ++open_count_;
        leave_queue();
        const std::uint64_t holder = add_holder_locked(caller);
        lock.unlock();
        // Only the pool's first connection may create the file: one removed under an open pool
        // (an account database given up while logged in) is not made again, empty, by a later one.
        auto c = open_connection(false);
        if (!c) {
          std::lock_guard relock(mutex_);
          --open_count_;
          drop_holder_locked(holder);
          give_turn_back();
          available_.notify_all();
          return std::unexpected(c.error());
        }
        return PooledConnection(shared_from_this(), std::move(*c), SteadyClock::now(), holder, writer);
      }
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && SteadyClock::now() >= deadline) {
      leave_queue();
      give_turn_back();
      return timed_out();
    }
  }
}

void DbPool::drop_holder_locked(std::uint64_t holder) {
  auto it = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& h) { return h.id == holder; });
  if (it != holders_.end()) holders_.erase(it);
}

void DbPool::give_back(Connection conn, SteadyClock::time_point opened, std::uint64_t holder, bool writer) {
  std::lock_guard lock(mutex_);
  drop_holder_locked(holder);
  if (writer) --writers_;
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
  return waiters_.size() + waiting_writers_;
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
