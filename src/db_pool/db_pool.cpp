#include "db_pool/db_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <execinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/worker_pool.hpp"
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

thread_local std::uint64_t turns_taken_on_thread = 0;

// The turn a queued job was handed, on the thread that runs the job, until its first write borrow
// takes it (or the job returns).
struct HandedTurn {
  const DbPool* pool = nullptr;
  bool unused = false;
};
thread_local HandedTurn* handed_turn = nullptr;

}  // namespace

void set_nested_acquire_handler(NestedAcquireHandler handler) {
  nested_acquire_handler.store(handler ? handler : &report_nested_acquire);
}

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, Connection conn, SteadyClock::time_point opened,
                                   std::uint64_t holder, bool writer, bool quiet)
    : pool_(std::move(pool)),
      conn_(std::move(conn)),
      opened_(opened),
      changes_(conn_.total_changes()),
      holder_(holder),
      writer_(writer),
      quiet_(quiet) {
  // A writer's turn is woken first when SQLite's write lock is freed.
  conn_.set_lock_priority(writer);
}

PooledConnection::~PooledConnection() {
  if (!pool_ || !conn_.is_open()) return;
  // A write outside a transaction (one statement) freed the write lock as it ended: the
  // connections waiting for it try again now rather than at their next step. So does a connection
  // a release woke that announced none of its own since (its write changed nothing): the release
  // woke it alone.
  const bool retried = conn_.take_lock_retry();
  if (retried || conn_.total_changes() != changes_) pool_->lock_waits_->released();
  pool_->give_back(std::move(conn_), opened_, holder_, writer_, quiet_);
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
  conn->wait_for_locks_in(lock_waits_, options_.busy_timeout_ms);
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

DbValue<PooledConnection> DbPool::acquire_for_write_after_others(std::chrono::milliseconds limit,
                                                                 std::source_location caller) {
  {
    std::unique_lock lock(mutex_);
    no_writers_.wait_for(lock, limit, [&] { return closed_ || (writers_ == 0 && turn_waiters_.empty()); });
  }
  return borrow(caller, true, /*sole=*/true);
}

std::uint64_t DbPool::turns_taken_here() { return turns_taken_on_thread; }

bool DbPool::turn_free_locked() const {
  return sole_holder_ == 0 && writers_ < std::max<std::size_t>(options_.max_writers, 1) && turn_waiters_.empty();
}

DbResult DbPool::take_turn(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline) {
  // A closed pool is refused at once, before any wait (a queued write run after close() too).
  if (closed_) return std::unexpected(std::string("pool closed"));
  if (handed_turn && handed_turn->pool == this && handed_turn->unused) {
    // The queued job this thread runs was handed its turn (writers_ counts it).
    handed_turn->unused = false;
    ++turns_taken_on_thread;
    return {};
  }
  if (turn_free_locked()) {
    ++writers_;
    ++turns_taken_on_thread;
    return {};
  }
  Waiter me;
  turn_waiters_.push_back(TurnClaim{&me, {}});
  lock.unlock();
  // A caller outside the writer's queue keeps its thread for the wait; a worker that runs commands
  // is lent back for it, so that reads find a worker meanwhile.
  runtime::run_lent_here([&] {
    std::unique_lock wait_lock(mutex_);
    me.cv.wait_until(wait_lock, deadline, [&] { return me.woken || closed_; });
    if (!me.woken) {
      turn_waiters_.erase(std::find_if(turn_waiters_.begin(), turn_waiters_.end(),
                                       [&](const TurnClaim& c) { return c.waiter == &me; }));
    }
  });
  lock.lock();
  if (!me.woken) {
    if (closed_) return std::unexpected(std::string("pool closed"));
    return std::unexpected(std::string("pool timed out while waiting for an open connection"));
  }
  // The turn was passed on to this writer (end_turn_locked counted it).
  if (closed_) {
    end_turn_locked();
    return std::unexpected(std::string("pool closed"));
  }
  ++turns_taken_on_thread;
  return {};
}

void DbPool::end_turn_locked() {
  if (turn_waiters_.empty() || closed_ || sole_holder_ != 0) {
    // After close() the waiters leave by themselves and the queued jobs are already posted; while
    // a sole turn is held they wait for its end.
    if (--writers_ == 0) no_writers_.notify_one();
    return;
  }
  pass_turn_locked();
}

void DbPool::pass_turn_locked() {
  TurnClaim next = std::move(turn_waiters_.front());
  turn_waiters_.pop_front();
  ++wakes_;
  if (!next.waiter) {
    post_with_turn_locked(std::move(next.write));
    return;
  }
  next.waiter->woken = true;
  // Under the mutex: the waiter's record lives on its stack until it has the mutex again.
  next.waiter->cv.notify_one();
}

void DbPool::post_with_turn_locked(QueuedWrite write) {
  // The job keeps the pool alive until its turn has ended.
  auto self = shared_from_this();
  const bool posted = write.workers->post([self, job = std::move(write.job)] {
    HandedTurn turn{self.get(), true};
    HandedTurn* outer = std::exchange(handed_turn, &turn);
    // The turn ends whether the job returns or throws; a borrow that took it ends it itself.
    struct End {
      DbPool& pool;
      HandedTurn& turn;
      HandedTurn* outer;
      ~End() {
        handed_turn = outer;
        if (!turn.unused) return;
        std::lock_guard lock(pool.mutex_);
        pool.end_turn_locked();
      }
    } end{*self, turn, outer};
    job();
  });
  if (!posted) {
    log::warn("corvalen::db_pool", "[DB] 进程正在退出，排队的写入未执行");
    end_turn_locked();
  }
}

void DbPool::queue_write(runtime::WorkerPool& workers, std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    // Its acquires find the pool closed and fail as any caller's would.
    if (!workers.post(std::move(job))) log::warn("corvalen::db_pool", "[DB] 进程正在退出，排队的写入未执行");
    return;
  }
  if (turn_free_locked()) {
    ++writers_;
    post_with_turn_locked(QueuedWrite{&workers, std::move(job)});
    return;
  }
  turn_waiters_.push_back(TurnClaim{nullptr, QueuedWrite{&workers, std::move(job)}});
}

void DbPool::wake_first_locked() {
  if (waiters_.empty() || waiters_.front()->woken) return;
  Waiter* first = waiters_.front();
  first->woken = true;
  ++wakes_;
  first->cv.notify_one();
}

DbValue<PooledConnection> DbPool::borrow(const std::source_location& caller, bool writer, bool sole) {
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
  if (writer) {
    // A writer's turn first, holding nothing meanwhile.
    if (auto turn = take_turn(lock, deadline); !turn) return std::unexpected(turn.error());
  }
  // Every way out without a connection gives the writer's turn back.
  auto give_turn_back = [&] {
    if (writer) end_turn_locked();
  };
  // The holder of a connection handed out; a sole turn is the only one from here on.
  auto new_holder = [&] {
    const std::uint64_t holder = add_holder_locked(caller);
    if (sole) sole_holder_ = holder;
    return holder;
  };
  Waiter me;
  bool queued = false;
  // Leaving the queue as its first caller lets the next one look, when there is something to find.
  auto leave_queue = [&] {
    if (!queued) return;
    const bool first = waiters_.front() == &me;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    queued = false;
    if (first && connection_free_locked()) wake_first_locked();
  };
  for (;;) {
    if (closed_) {
      leave_queue();
      give_turn_back();
      return std::unexpected(std::string("pool closed"));
    }
    // Callers are served in arrival order: only the first of the queue (or a caller finding it
    // empty) takes a connection.
    if (queued ? waiters_.front() == &me : waiters_.empty()) {
      auto now = SteadyClock::now();
      while (!idle_.empty()) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (now - idle.idle_since > options_.idle_timeout || now - idle.opened > options_.max_lifetime) {
          --open_count_;
          continue;
        }
        leave_queue();
        const std::uint64_t holder = new_holder();
        const bool held = checkpoint_holds_ > 0;
        // The connection is the caller's from here: it is checked, and its checkpoint set, without
        // the pool's lock, which every borrow and give-back takes.
        lock.unlock();
        if (idle.conn.query_int("SELECT 1")) {
          const bool quiet = make_quiet(idle.conn, idle.quiet, held);
          return PooledConnection(shared_from_this(), std::move(idle.conn), idle.opened, holder, writer, quiet);
        }
        // A broken connection is replaced by a new one in its place.
        idle.conn.close();
        return open_in_place(holder, writer);
      }
      if (open_count_ < options_.max_connections) {
        ++open_count_;
        leave_queue();
        const std::uint64_t holder = new_holder();
        lock.unlock();
        return open_in_place(holder, writer);
      }
    }
    if (!queued) {
      waiters_.push_back(&me);
      queued = true;
    }
    me.woken = false;
    if (!me.cv.wait_until(lock, deadline, [&] { return me.woken || closed_; })) {
      leave_queue();
      give_turn_back();
      return std::unexpected(std::string("pool timed out while waiting for an open connection"));
    }
  }
}

DbValue<PooledConnection> DbPool::open_in_place(std::uint64_t holder, bool writer) {
  // Only the pool's first connection may create the file: one removed under an open pool (an
  // account database given up while logged in) is not made again, empty, by a later one.
  auto c = open_connection(false);
  if (!c) {
    std::lock_guard relock(mutex_);
    --open_count_;
    drop_holder_locked(holder);
    end_borrowed_turn_locked(holder, writer);
    if (closed_) all_closed_.notify_all();
    wake_first_locked();
    return std::unexpected(c.error());
  }
  bool held = false;
  {
    std::lock_guard relock(mutex_);
    held = checkpoint_holds_ > 0;
  }
  const bool quiet = make_quiet(*c, false, held);
  return PooledConnection(shared_from_this(), std::move(*c), SteadyClock::now(), holder, writer, quiet);
}

void DbPool::end_borrowed_turn_locked(std::uint64_t holder, bool writer) {
  const bool sole = holder != 0 && holder == sole_holder_;
  if (sole) sole_holder_ = 0;
  if (writer) end_turn_locked();
  if (!sole) return;
  // The writers that waited behind a sole turn take the turns it kept free.
  while (!closed_ && !turn_waiters_.empty() && writers_ < std::max<std::size_t>(options_.max_writers, 1)) {
    ++writers_;
    pass_turn_locked();
  }
}

void DbPool::drop_holder_locked(std::uint64_t holder) {
  auto it = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& h) { return h.id == holder; });
  if (it != holders_.end()) holders_.erase(it);
}

bool DbPool::make_quiet(Connection& conn, bool was_quiet, bool quiet) {
  // SQLite's own length: the pool sets no other.
  constexpr int kAutoCheckpointPages = 1000;
  if (was_quiet == quiet) return quiet;
  auto r = conn.exec(fmt::format("PRAGMA wal_autocheckpoint={}", quiet ? 0 : kAutoCheckpointPages));
  return r ? quiet : was_quiet;
}

void DbPool::hold_checkpoints() {
  std::lock_guard lock(mutex_);
  ++checkpoint_holds_;
}

void DbPool::release_checkpoints() {
  std::lock_guard lock(mutex_);
  if (checkpoint_holds_ > 0) --checkpoint_holds_;
}

void DbPool::give_back(Connection conn, SteadyClock::time_point opened, std::uint64_t holder, bool writer, bool quiet) {
  std::lock_guard lock(mutex_);
  drop_holder_locked(holder);
  end_borrowed_turn_locked(holder, writer);
  auto now = SteadyClock::now();
  if (closed_ || now - opened > options_.max_lifetime) {
    conn.close();
    --open_count_;
    if (closed_) all_closed_.notify_all();
  } else {
    quiet = make_quiet(conn, quiet, checkpoint_holds_ > 0);
    idle_.push_back(Idle{std::move(conn), opened, now, quiet});
  }
  wake_first_locked();
}

void DbPool::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  open_count_ -= idle_.size();
  idle_.clear();
  // Every waiter sees the closed pool and leaves; every queued job runs without a turn and finds
  // the pool closed.
  for (Waiter* w : waiters_) w->cv.notify_one();
  no_writers_.notify_all();
  std::deque<TurnClaim> claims;
  claims.swap(turn_waiters_);
  for (TurnClaim& c : claims) {
    if (c.waiter) {
      // Still waiting: it looks for itself in the queue when it leaves.
      turn_waiters_.push_back(std::move(c));
      c.waiter->cv.notify_one();
    } else if (!c.write.workers->post(std::move(c.write.job))) {
      log::warn("corvalen::db_pool", "[DB] 进程正在退出，排队的写入未执行");
    }
  }
  all_closed_.notify_all();
}

void DbPool::close_and_wait() {
  close();
  std::unique_lock lock(mutex_);
  all_closed_.wait(lock, [&] { return open_count_ == 0; });
}

bool DbPool::close_and_wait_for(std::chrono::milliseconds limit) {
  close();
  std::unique_lock lock(mutex_);
  return all_closed_.wait_for(lock, limit, [&] { return open_count_ == 0; });
}

std::size_t DbPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size() + turn_waiters_.size();
}

std::uint64_t DbPool::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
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
