#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "db/sql_functions.hpp"

namespace corvalen::db {

// Idle compiled statements of one connection by their SQL text, at most kKept of them. A statement
// in use is not in the map; a second one of the same text in use at the same time is compiled on
// its own and finalised when it ends. Closing the connection finalises what is kept, and
// statements that end later are finalised at once.
class StatementCache {
 public:
  static constexpr std::size_t kKept = 64;

  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  void give_back(sqlite3_stmt* stmt) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      sqlite3_finalize(stmt);
      return;
    }
    const std::string_view text = sqlite3_sql(stmt);
    if (idle_.contains(text)) {
      lock.unlock();
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (idle_.size() >= kKept) {
      sqlite3_finalize(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
    idle_.emplace(std::string(text), stmt);
  }

  void close() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
  bool closed_ = false;
};

void Statement::release() {
  if (!stmt_) return;
  if (cache_) cache_->give_back(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& o) noexcept
    : stmt_(o.stmt_), db_(o.db_), cache_(std::move(o.cache_)), bind_error_(std::move(o.bind_error_)) {
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = o.stmt_;
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    bind_error_ = std::move(o.bind_error_);
    o.stmt_ = nullptr;
  }
  return *this;
}

void Statement::check_bind(int index, int rc) {
  if (rc == SQLITE_OK || bind_error_) return;
  // The connection's message names the cause ("column index out of range", "string or blob too big").
  const char* text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  bind_error_ = "bind parameter " + std::to_string(index) + ": " + text;
}

void Statement::bind(int index, std::int64_t v) { check_bind(index, sqlite3_bind_int64(stmt_, index, v)); }
void Statement::bind(int index, double v) { check_bind(index, sqlite3_bind_double(stmt_, index, v)); }
void Statement::bind(int index, std::string_view v) {
  check_bind(index, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int index, Null) { check_bind(index, sqlite3_bind_null(stmt_, index)); }
void Statement::bind_blob(int index, const void* data, std::size_t size) {
  check_bind(index, sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

DbValue<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

DbResult Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
std::int64_t Statement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Statement::get_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::optional<std::string> Statement::get_opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}
std::optional<std::int64_t> Statement::get_opt_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}
std::vector<std::uint8_t> Statement::get_blob(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

void LockWaits::released() {
  std::lock_guard lock(mutex_);
  ++releases_;
  // One waiter tries again: the lock goes to one connection at a time, and the others would only
  // find it taken. The one woken that gets it wakes the next with its own release; one that does
  // not has found it held by a write whose release wakes the next.
  std::deque<Waiter*>& queue = !first_.empty() ? first_ : others_;
  if (queue.empty()) return;
  Waiter* next = queue.front();
  queue.pop_front();
  next->woken = true;
  ++woken_;
  next->cv.notify_one();
}

void LockWaits::wait(std::uint64_t seen, int attempt, std::chrono::milliseconds limit, bool first) {
  // SQLite's own steps between tries (those of its busy time-out): the longest a wait lasts.
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kCount = static_cast<int>(std::size(kSteps));
  const auto own = std::chrono::milliseconds(kSteps[std::clamp(attempt, 0, kCount - 1)]);
  const auto step = std::min(every_step_.count() > 0 ? every_step_ : own, limit);
  std::unique_lock lock(mutex_);
  // A release since the caller's last try has freed the lock for it already.
  if (releases_ != seen) return;
  Waiter me;
  std::deque<Waiter*>& queue = first ? first_ : others_;
  queue.push_back(&me);
  if (!me.cv.wait_for(lock, step, [&] { return me.woken; })) {
    // Its own step ended the wait: it leaves the queue and tries again by itself.
    queue.erase(std::find(queue.begin(), queue.end(), &me));
  }
}

std::uint64_t LockWaits::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

int LockWaits::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(first_.size() + others_.size());
}

std::uint64_t LockWaits::woken_by_release() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

struct Connection::LockWait {
  std::shared_ptr<LockWaits> waits;
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point first{};
  std::uint64_t seen = 0;  // the releases counted when this connection last went to try again
  bool turn = false;       // a writer's turn: woken before the others
  bool retried = false;    // tried again after a wait, no release announced since

  // SQLite's busy handler: nonzero to try again.
  static int on_busy(void* arg, int attempt) {
    auto* self = static_cast<LockWait*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) {
      // A release between the failed try and this call is not seen: the first wait is SQLite's
      // first step at most.
      self->first = now;
      self->seen = self->waits->releases();
    }
    const auto left = self->timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - self->first);
    if (left <= std::chrono::milliseconds(0)) return 0;
    self->waits->wait(self->seen, attempt, left, self->turn);
    self->seen = self->waits->releases();
    self->retried = true;
    return 1;
  }
};

Connection::~Connection() { close(); }

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), lock_wait_(std::move(o.lock_wait_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    lock_wait_ = std::move(o.lock_wait_);
    o.db_ = nullptr;
  }
  return *this;
}

DbValue<Connection> Connection::open(const std::filesystem::path& path, bool create) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  if (auto registered = register_sql_functions(db); !registered) {
    sqlite3_close_v2(db);
    return std::unexpected(registered.error());
  }
  return Connection(db);
}

DbValue<Connection> Connection::open_memory() { return open(":memory:"); }

DbResult Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  const bool writing = lock_wait_ && sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
  const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  // A write transaction that ended here (COMMIT, ROLLBACK) frees the write lock for the waiters.
  if (writing && sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_WRITE) {
    lock_wait_->retried = false;
    lock_wait_->waits->released();
  }
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

DbValue<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_ ? cache_->take(sql) : nullptr) return Statement(kept, db_, cache_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail) !=
      SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  // Only a statement that is the whole text is kept: sqlite3_sql() gives back just the statement,
  // which would not match the text of the next prepare.
  const bool whole = tail == sql.data() + sql.size();
  return Statement(stmt, db_, whole ? cache_ : nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }
bool Connection::last_failure_is_constraint() const {
  return db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CONSTRAINT;
}
void Connection::set_busy_timeout_ms(int ms) {
  sqlite3_busy_timeout(db_, ms);
  lock_wait_.reset();
}

void Connection::wait_for_locks_in(std::shared_ptr<LockWaits> waits, int timeout_ms) {
  auto state = std::make_shared<LockWait>();
  state->waits = std::move(waits);
  state->timeout = std::chrono::milliseconds(timeout_ms);
  sqlite3_busy_handler(db_, &LockWait::on_busy, state.get());
  lock_wait_ = std::move(state);
}

void Connection::set_lock_priority(bool first) {
  if (lock_wait_) lock_wait_->turn = first;
}

bool Connection::take_lock_retry() { return lock_wait_ && std::exchange(lock_wait_->retried, false); }

std::int64_t Connection::total_changes() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

void Connection::close() {
  if (cache_) cache_->close();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

DbValue<Transaction> Transaction::begin(Connection& conn, std::string_view begin) {
  if (auto r = conn.exec(begin); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (!done_) (void)conn_->exec("ROLLBACK");
}

DbResult Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (r) done_ = true;
  return r;
}

DbResult Transaction::rollback() {
  done_ = true;
  return conn_->exec("ROLLBACK");
}

DbValue<Savepoint> Savepoint::begin(Connection& conn) {
  if (auto r = conn.exec("SAVEPOINT side_write"); !r) return std::unexpected(r.error());
  return Savepoint(conn);
}

Savepoint::~Savepoint() {
  if (done_) return;
  (void)conn_->exec("ROLLBACK TO side_write");
  (void)conn_->exec("RELEASE side_write");
}

DbResult Savepoint::release() {
  auto r = conn_->exec("RELEASE side_write");
  if (r) done_ = true;
  return r;
}

}  // namespace corvalen::db
