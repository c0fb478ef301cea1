// The connection pool of one account database: at most five SQLite connections in WAL mode with
// foreign keys on, a 5 s busy time-out and a 16 MiB page cache each. Handles are cheap shared
// references; every clone uses the same connections, and close() ends them all. Also the migration
// run over one of its connections. Thread-safe.
//
// A thread that holds a connection never borrows a second one of the same pool: with five
// connections, five such threads would each hold one and wait for a sixth until the acquire
// time-out. What runs inside a held connection takes that connection as an argument instead. The
// pool sees such a second acquire (it knows which thread holds what): builds with tests stop the
// process with both callers named, other builds log it as an error and go on.
//
// Every waiting caller has a wake-up of its own, and a release wakes the one caller it serves: a
// connection given back wakes the first caller waiting for a connection, a writer's turn that ends
// passes to the first writer waiting for one. A writer waiting for its turn holds no connection.
// Writes of commands queue on the pool's writer (queue_write): a queued write is a task in that
// queue, holding neither a worker nor a thread, and is posted to the workers once a turn is its
// own. A caller that waits for its turn in acquire_for_write instead keeps its thread; on a worker
// the worker is lent back meanwhile (runtime::run_lent_here).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace corvalen::runtime {
class WorkerPool;
}

namespace corvalen::db {

class DbPool;

// A connection borrowed from the pool; it goes back when this handle ends.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<DbPool> pool, Connection conn, std::chrono::steady_clock::time_point opened,
                   std::uint64_t holder, bool writer, bool quiet);
  ~PooledConnection();
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  PooledConnection& operator=(PooledConnection&&) = delete;

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  std::shared_ptr<DbPool> pool_;
  Connection conn_;
  std::chrono::steady_clock::time_point opened_;
  std::int64_t changes_ = 0;  // the connection's total changes when it was handed out
  std::uint64_t holder_ = 0;  // the pool's record of who borrowed it
  bool writer_ = false;       // borrowed through acquire_for_write
  bool quiet_ = false;        // handed out during a checkpoint hold (no automatic checkpoint)
};

struct PoolOptions {
  std::size_t max_connections = 5;
  int busy_timeout_ms = 5000;
  bool wal = true;
  bool synchronous_normal = true;
  bool foreign_keys = true;
  // The page cache of each connection, in KiB (SQLite's own default is 2000). Lists that join
  // clients to work orders or records read thousands of scattered pages of a large database; with
  // the default most of them miss the cache on every call. Pages are taken as they are read.
  int cache_size_kib = 16384;
  std::chrono::seconds acquire_timeout{30};
  std::chrono::minutes idle_timeout{10};
  std::chrono::minutes max_lifetime{30};
  // Whether a second acquire by a thread that holds a connection is reported (see above). Only the
  // pool's own tests, which borrow every connection from one thread on purpose, turn it off.
  bool check_nested_acquire = true;
  // How many connections may be out to writers (acquire_for_write) at once. SQLite lets one
  // connection write at a time; writers beyond that would wait for its lock each holding a
  // connection, and a reader would then wait for the writers. The others wait for their turn
  // without a connection, so that readers always find the rest of the pool.
  std::size_t max_writers = 2;
  // A connection that finds a lock of the file held waits for it in the pool's LockWaits (db/sqlite),
  // woken as soon as another of its connections ends a write, and otherwise tries again after
  // SQLite's own steps, or after this long when it is set (for tests).
  std::chrono::milliseconds lock_retry_step{0};
};

// Where a second acquire on one thread was seen: who holds the first connection and who asks.
struct NestedAcquire {
  std::source_location holder;
  std::source_location caller;
};
// How a nested acquire is reported; the default stops the process in builds with tests and logs
// an error otherwise. A test that checks the detection itself installs its own (nullptr restores
// the default). Not for concurrent use with acquires.
using NestedAcquireHandler = void (*)(const NestedAcquire&);
void set_nested_acquire_handler(NestedAcquireHandler handler);

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // Opens the file (creating it) and checks that a first connection works.
  static DbValue<std::shared_ptr<DbPool>> open(const std::filesystem::path& path, PoolOptions options = {});

  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Borrows a connection, waiting (in arrival order, at most acquire_timeout) while all are in
  // use. Each connection is checked before it is handed out. Fails with "pool closed" after close()
  // and "pool timed out while waiting for an open connection" after the wait.
  DbValue<PooledConnection> acquire(std::source_location caller = std::source_location::current());
  // The same for a borrower that writes: it first waits for one of the writers' turns (see
  // PoolOptions::max_writers), within the same time-out. In a job of queue_write, the first such
  // borrow takes the turn the job was handed.
  DbValue<PooledConnection> acquire_for_write(std::source_location caller = std::source_location::current());
  // For a background pass that writes in many short turns: first waits, at most `limit`, until no
  // other writer holds a turn or waits for one, then borrows as acquire_for_write, and its turn is
  // the only one until the connection goes back. A user's write that comes during the pass's turn
  // so waits for its turn in the pool and is woken as the pass's connection goes back, instead of
  // beside it on SQLite's write lock (which only polls, in steps growing to 100 ms), and goes
  // before the pass's next turn instead of missing it turn after turn.
  DbValue<PooledConnection> acquire_for_write_after_others(
      std::chrono::milliseconds limit, std::source_location caller = std::source_location::current());
  // Queues `job` for one of the writers' turns, in one order with the callers waiting in
  // acquire_for_write, and posts it to `workers` once the turn is its own (at once when one is
  // free). While it waits the job is only an entry of the queue. On its thread the job's first
  // acquire_for_write uses that turn, which ends when that connection goes back, or when the job
  // returns without one. After close(), queued and later jobs are posted without a turn (their
  // acquires fail with "pool closed"). A job the workers refuse (they are shut down) is dropped
  // and its turn passes on.
  void queue_write(runtime::WorkerPool& workers, std::function<void()> job);
  // While a hold lasts (a background pass that writes the log back itself, beside the writes, after
  // each of its turns), the connections handed out write no checkpoint at their commits, so that
  // no user's commit writes back the pass's pages; after the last hold ends, each gets SQLite's
  // automatic checkpoint back as it is next handed out or given back. Holds may overlap.
  void hold_checkpoints();
  void release_checkpoints();
  // Closes idle connections now and borrowed ones when they come back; later acquires fail.
  void close();
  // close(), then waits until every borrowed connection has come back and been closed. Must not be
  // called by a thread that still holds a connection of this pool.
  void close_and_wait();
  // close(), then waits at most `limit` for the borrowed connections; true when all came back.
  bool close_and_wait_for(std::chrono::milliseconds limit);
  bool is_closed() const;
  // The number of callers waiting in acquire() or acquire_for_write(), and of jobs queued by
  // queue_write(), right now.
  std::size_t waiting() const;
  // How many times a waiting caller has been woken so far by a release (a connection given back, a
  // turn passed on); close() is not counted. Lets a test see that a release wakes one waiter.
  std::uint64_t wakes() const;
  // The writers' turns the calling thread has taken, from any pool, since it started: lets a test
  // see how many turns one operation takes.
  static std::uint64_t turns_taken_here();
  const std::filesystem::path& path() const { return path_; }
  // Where the pool's connections wait for the file's locks.
  const LockWaits& lock_waits() const { return *lock_waits_; }

 private:
  friend class PooledConnection;
  DbPool(std::filesystem::path path, PoolOptions options)
      : path_(std::move(path)), options_(options), lock_waits_(std::make_shared<LockWaits>(options.lock_retry_step)) {}
  DbValue<Connection> open_connection(bool create) const;
  void give_back(Connection conn, std::chrono::steady_clock::time_point opened, std::uint64_t holder, bool writer,
                 bool quiet);
  // Turns the automatic checkpoint of `conn` off (quiet) or back on when it is not so already;
  // returns what it now is.
  static bool make_quiet(Connection& conn, bool was_quiet, bool quiet);
  DbValue<PooledConnection> borrow(const std::source_location& caller, bool writer, bool sole = false);
  // One caller waiting, for a writer's turn or for a connection, with its own wake-up.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  // A write queued for a turn: the job and the workers it is posted to.
  struct QueuedWrite {
    runtime::WorkerPool* workers;
    std::function<void()> job;
  };
  // One place in the writers' queue: a caller waiting in acquire_for_write, or a queued job.
  struct TurnClaim {
    Waiter* waiter = nullptr;
    QueuedWrite write;
  };
  // Waits (mutex_ held through `lock`) until a writer's turn is the caller's, lending a worker
  // thread back meanwhile; writers_ counts the turn when this succeeds.
  DbResult take_turn(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  bool turn_free_locked() const;
  // Ends a writer's turn: it passes to the first writer waiting for one, or goes back to the pool
  // (only the latter while a sole turn is held).
  void end_turn_locked();
  // Hands a turn that writers_ already counts to the first writer waiting.
  void pass_turn_locked();
  // Posts a queued job holding a turn that writers_ already counts; a refused one passes it on.
  void post_with_turn_locked(QueuedWrite write);
  // Wakes the first caller waiting for a connection, which then looks for one.
  void wake_first_locked();
  // Opens a connection for a caller whose place open_count_ and holders_ already count (mutex_ not
  // held); a failed open gives both back, and the writer's turn.
  DbValue<PooledConnection> open_in_place(std::uint64_t holder, bool writer);
  bool connection_free_locked() const { return !idle_.empty() || open_count_ < options_.max_connections; }
  // Records the calling thread as a holder (reporting it when it already is one) and returns the
  // record's id; called with mutex_ held.
  std::uint64_t add_holder_locked(const std::source_location& caller);
  void drop_holder_locked(std::uint64_t holder);
  // Ends the turn of a borrowed connection that goes back (or could not be opened): a writer's turn
  // passes on; after a sole turn, every turn it kept free goes to the writers that waited.
  void end_borrowed_turn_locked(std::uint64_t holder, bool writer);

  std::filesystem::path path_;
  PoolOptions options_;
  std::shared_ptr<LockWaits> lock_waits_;
  mutable std::mutex mutex_;
  std::condition_variable all_closed_;  // close_and_wait: every connection has been closed
  std::condition_variable no_writers_;  // acquire_for_write_after_others: the last turn ended
  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point idle_since;
    bool quiet = false;
  };
  std::vector<Idle> idle_;
  std::deque<Waiter*> waiters_;       // callers waiting for a connection, in arrival order
  std::deque<TurnClaim> turn_waiters_;  // writers waiting for a turn, in arrival order
  std::uint64_t wakes_ = 0;
  std::size_t open_count_ = 0;
  bool closed_ = false;
  struct Holder {
    std::uint64_t id;
    std::thread::id thread;
    std::source_location where;
  };
  std::vector<Holder> holders_;  // one per borrowed connection
  std::size_t writers_ = 0;      // writers' turns taken (connections out through acquire_for_write, or about to be)
  std::uint64_t sole_holder_ = 0;
  std::size_t checkpoint_holds_ = 0;  // the holder whose turn is the only one (acquire_for_write_after_others), or 0
  std::uint64_t next_holder_ = 1;
};

using PoolHandle = std::shared_ptr<DbPool>;

// run_migrations (db/migrations) on one connection borrowed from the pool; a pool that gives no
// connection fails with its error.
DbResult run_migrations(const PoolHandle& pool);
DbResult run_migrations(const PoolHandle& pool, std::span<const EmbeddedMigration> migrations);

}  // namespace corvalen::db
