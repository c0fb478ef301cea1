// A thin RAII layer over the SQLite C API: connections, prepared statements with bound parameters,
// and transactions. Failures are values carrying SQLite's own error text.
// A Connection is used by one thread at a time; distinct connections may be used concurrently.
// A connection keeps the statements it compiled: prepare() of a text it has seen hands back the
// compiled statement (reset, no bindings) instead of compiling it again, so that code running the
// same statements over and over pays SQLite's parser once per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvalen::db {

using DbResult = std::expected<void, std::string>;
template <typename T>
using DbValue = std::expected<T, std::string>;

// NULL as a bindable value.
struct Null {};

// The compiled statements a connection keeps for reuse (sqlite.cpp).
class StatementCache;

// Where the connections of one database file wait for a lock that another of them holds (SQLite's
// write lock above all). SQLite's own busy handler sleeps in steps growing to 100 ms however soon
// the lock is free, holding the waiting connection all the while; a connection of the group that
// ends a write calls released(), which lets one waiter try again at once: the first to arrive of
// those that come first (a writer's turn of the pool), or of the others when none of those waits,
// so that writes outside the turns (background passes) do not take the lock from the turns'
// writes. Only one can take the lock; the one woken ends its own write with a release that wakes
// the next, and one that finds the lock taken again waits for the release of the write that took
// it. A lock held outside the group (another process, a write that released() does not hear of) is
// still found free within SQLite's own steps. Thread-safe.
class LockWaits {
 public:
  // Without a release a waiter tries again after SQLite's own steps; with `every_step`, after that
  // long each time (a test that must see a waiter woken by a release alone gives it longer than
  // its wait).
  explicit LockWaits(std::chrono::milliseconds every_step = std::chrono::milliseconds(0)) : every_step_(every_step) {}
  // A write has ended on one of the connections: one waiter tries again.
  void released();
  // Waits until a release wakes this waiter (`first`: one that comes first), or until the step of
  // the `attempt`-th try (0-based) has passed, at most `limit`; at once when a release came after
  // `seen` (a value of releases()).
  void wait(std::uint64_t seen, int attempt, std::chrono::milliseconds limit, bool first);
  std::uint64_t releases() const;
  // How many connections wait right now; how many waits a release has ended so far.
  int waiting() const;
  std::uint64_t woken_by_release() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  const std::chrono::milliseconds every_step_;
  mutable std::mutex mutex_;
  std::deque<Waiter*> first_, others_;  // in arrival order
  std::uint64_t releases_ = 0;
  std::uint64_t woken_ = 0;
};

class Statement {
 public:
  Statement() = default;
  // `cache`: where the statement goes back to when this handle ends (none: it is finalised).
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> cache = {})
      : stmt_(stmt), db_(db), cache_(std::move(cache)) {}
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (1-based). A bind that SQLite refuses (an index out of range, a value
  // too big) is kept: the next step() or run() fails with it instead of running with the
  // parameter unset, until reset().
  void bind(int index, std::int64_t v);
  void bind(int index, int v) { bind(index, static_cast<std::int64_t>(v)); }
  void bind(int index, double v);
  void bind(int index, std::string_view v);
  void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
  void bind(int index, const char* v) { bind(index, std::string_view(v)); }
  void bind(int index, Null);
  void bind(int index, bool v) { bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind_blob(int index, const void* data, std::size_t size);
  template <typename T>
  void bind(int index, const std::optional<T>& v) {
    if (v) bind(index, *v); else bind(index, Null{});
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances one row: true when a row is available, false when done.
  DbValue<bool> step();
  // Runs to completion, ignoring rows.
  DbResult run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  std::int64_t get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  std::optional<std::string> get_opt_text(int i) const;
  std::optional<std::int64_t> get_opt_int(int i) const;
  std::vector<std::uint8_t> get_blob(int i) const;
  // SQLite's storage class of column i (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int column_type(int i) const;

 private:
  void check_bind(int index, int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::optional<std::string> bind_error_;  // the first refused bind since the last reset
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a database file read-write, creating it when `create` and it does not exist; without
  // `create` a missing file fails the open.
  static DbValue<Connection> open(const std::filesystem::path& path, bool create = true);
  static DbValue<Connection> open_memory();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  DbResult exec(std::string_view sql);
  // The first statement of `sql`, compiled or taken from the statements this connection keeps.
  DbValue<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows.
  template <typename... Args>
  DbResult execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    return st->run();
  }

  // The first column of the first row as integer / text; empty when there is no row.
  template <typename... Args>
  DbValue<std::optional<std::int64_t>> query_int(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::int64_t>{};
    return st->get_opt_int(0);
  }
  template <typename... Args>
  DbValue<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::string>{};
    return st->get_opt_text(0);
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // Whether a transaction is open. SQLite ends one by itself after some failures (disk full, I/O
  // error, out of memory); a caller inside a transaction checks this before going on, since later
  // statements would otherwise each commit on their own.
  bool in_transaction() const;
  std::string last_error() const;
  // Whether the statement that failed last broke a constraint or was refused by a trigger
  // (RAISE(ABORT)): that statement alone was undone, a transaction around it goes on.
  bool last_failure_is_constraint() const;
  void set_busy_timeout_ms(int ms);
  // A lock found held is waited for in `waits` (at most `timeout_ms` in all, as with the busy
  // time-out, which this replaces), and each write transaction this connection ends through exec()
  // (COMMIT, ROLLBACK) is announced there.
  void wait_for_locks_in(std::shared_ptr<LockWaits> waits, int timeout_ms);
  // Whether this connection comes first among the waiters of its LockWaits (a writer's turn).
  void set_lock_priority(bool first);
  // Whether this connection has tried again for a lock it waited for since it last announced a
  // release through exec(); forgets it. A release may have woken it alone, and the next waiter
  // waits for its release, which a write that changes nothing (or a wait that took no lock) does
  // not make: the holder then announces one as it gives the connection back.
  bool take_lock_retry();
  // Rows changed by this connection's writes since it was opened (SQLite's total changes).
  std::int64_t total_changes() const;
  void close();

 private:
  explicit Connection(sqlite3* db);
  struct LockWait;  // the busy handler's state
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::shared_ptr<LockWait> lock_wait_;
};

// A transaction that rolls back unless commit() succeeded.
class Transaction {
 public:
  // `begin` is "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  static DbValue<Transaction> begin(Connection& conn, std::string_view begin = "BEGIN");
  ~Transaction();
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;

  DbResult commit();
  DbResult rollback();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
  bool done_ = false;
};

// A savepoint inside the transaction open on a connection: release() keeps what was written since it
// began; without one it is rolled back to and released, undoing only that, and the transaction goes
// on. For a write that must not take the rest of its transaction with it when it fails.
class Savepoint {
 public:
  static DbValue<Savepoint> begin(Connection& conn);
  ~Savepoint();
  Savepoint(Savepoint&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;

  DbResult release();

 private:
  explicit Savepoint(Connection& c) : conn_(&c) {}
  Connection* conn_;
  bool done_ = false;
};

}  // namespace corvalen::db
