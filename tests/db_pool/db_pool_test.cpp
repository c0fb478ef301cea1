#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace corvalen::db {
namespace {

using namespace std::chrono_literals;

TEST(DbPool, OpensWithWalForeignKeysAndItsCacheAndCapsConnections) {
  test::TempDir dir;
  PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(1);
  o.check_nested_acquire = false;  // this thread borrows every connection on purpose
  auto pool = DbPool::open(dir.path() / "a.db", o);
  ASSERT_TRUE(pool) << pool.error();
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->query_text("PRAGMA journal_mode")->value_or(""), "wal");
    EXPECT_EQ((*c)->query_int("PRAGMA foreign_keys")->value_or(0), 1);
    EXPECT_EQ((*c)->query_int("PRAGMA synchronous")->value_or(0), 1);  // NORMAL
    EXPECT_EQ((*c)->query_int("PRAGMA cache_size")->value_or(0), -o.cache_size_kib);
  }
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  auto sixth = (*pool)->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "pool timed out while waiting for an open connection");

  // A waiter is served as soon as a connection comes back.
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = (*pool)->acquire().has_value(); });
  ASSERT_TRUE(test::eventually([&] { return (*pool)->waiting() == 1; }));
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
}

// A database file removed under an open pool (an account given up while logged in) is not made
// again, empty, by the next connection the pool opens: that open fails and leaves no file behind.
TEST(DbPool, AFileRemovedUnderAnOpenPoolIsNotCreatedAgainByALaterConnection) {
  test::TempDir dir;
  PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(1);
  o.check_nested_acquire = false;  // the first connection is held while a second is opened
  const auto path = dir.path() / "a.db";
  auto pool = DbPool::open(path, o);
  ASSERT_TRUE(pool) << pool.error();
  auto first = (*pool)->acquire();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->exec("CREATE TABLE t (x INTEGER)"));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);

  auto second = (*pool)->acquire();
  EXPECT_FALSE(second);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DbPool, CloseAndWaitWaitsForBorrowedConnections) {
  test::TempDir dir;
  PoolOptions o;
  o.check_nested_acquire = false;  // the refused acquire below comes from the thread that holds one
  auto pool = *DbPool::open(dir.path() / "a.db", o);
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close_and_wait();
    closed = true;
  });
  ASSERT_TRUE(test::eventually([&] { return pool->is_closed(); }));
  EXPECT_FALSE(closed);  // still waiting for the borrowed connection
  EXPECT_FALSE(pool->acquire());  // no new borrowers once closing
  { auto done = std::move(*c); }
  closer.join();
  EXPECT_TRUE(closed);
}

TEST(DbPool, WritersBeyondTheirTurnsWaitWithoutAConnectionAndReadersStillGetOne) {
  test::TempDir dir;
  PoolOptions o;
  o.max_writers = 2;
  o.check_nested_acquire = false;  // the reader below borrows three connections on one thread
  auto pool = *DbPool::open(dir.path() / "a.db", o);
  std::vector<std::thread> threads;
  std::latch writing(2);
  std::latch release(1);
  std::atomic<bool> third_got{false};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto c = pool->acquire_for_write();
      EXPECT_TRUE(c);
      writing.count_down();
      release.wait();  // holding its turn (and its connection) until the end
    });
  }
  writing.wait();
  threads.emplace_back([&] { third_got = pool->acquire_for_write().has_value(); });
  ASSERT_TRUE(test::eventually([&] { return pool->waiting() == 1; }));
  // The third writer waits for a turn, not for a connection: three readers are served meanwhile.
  std::vector<PooledConnection> readers;
  std::thread reading([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      readers.push_back(std::move(*c));
    }
  });
  reading.join();
  EXPECT_EQ(readers.size(), 3u);
  EXPECT_FALSE(third_got);
  readers.clear();
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(third_got) << "the third writer got its turn when one ended";
}

// Borrowers that queue one after the other and hold what they got until told to let go, with the
// order in which they were served.
class Borrowers {
 public:
  explicit Borrowers(PoolHandle pool) : pool_(std::move(pool)) {}
  ~Borrowers() {
    for (std::size_t i = 0; i < let_go_.size(); ++i) let_go(i);
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(test::eventually([&] { return jobs_running_.load() == 0; }));
  }
  // Starts the next borrower, and returns once it has been served.
  void first(bool writer) {
    start(writer);
    ASSERT_TRUE(test::eventually([&] { return served().size() == let_go_.size(); }));
  }
  // Starts the next borrower, and returns once it waits in the pool behind the ones before it.
  void queue(bool writer) {
    const std::size_t waiting_before = pool_->waiting();
    start(writer);
    ASSERT_TRUE(test::eventually([&] { return pool_->waiting() == waiting_before + 1; }));
  }
  // Queues the next borrower as a job of the pool's writer, run by `workers`; returns once it waits
  // in the writer's queue. A job that `borrows` writes and holds until told to let go; one that
  // does not is served and returns at once. Each borrowing job notes the turns it took.
  void queue_job(runtime::WorkerPool& workers, bool borrows = true) {
    const std::size_t waiting_before = pool_->waiting();
    const std::size_t i = reserve();
    std::latch* let_go = let_go_.back().get();
    ++jobs_running_;
    pool_->queue_write(workers, [this, i, borrows, let_go] {
      const std::uint64_t turns = DbPool::turns_taken_here();
      std::optional<DbValue<PooledConnection>> c;
      if (borrows) c.emplace(pool_->acquire_for_write());
      {
        std::lock_guard lock(mutex_);
        served_.push_back(i);
        if (borrows) job_turns_.push_back(c->has_value() ? DbPool::turns_taken_here() - turns : 0);
      }
      if (borrows) let_go->wait();
      --jobs_running_;
    });
    ASSERT_TRUE(test::eventually([&] { return pool_->waiting() == waiting_before + 1; }));
  }
  std::vector<std::uint64_t> job_turns() {
    std::lock_guard lock(mutex_);
    return job_turns_;
  }
  std::vector<std::size_t> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  void let_go(std::size_t i) {
    if (released_.at(i)) return;
    released_[i] = true;
    let_go_[i]->count_down();
  }

 private:
  std::size_t reserve() {
    let_go_.push_back(std::make_unique<std::latch>(1));
    released_.push_back(false);
    return let_go_.size() - 1;
  }
  void start(bool writer) {
    const std::size_t i = reserve();
    std::latch* let_go = let_go_.back().get();
    threads_.emplace_back([this, i, writer, let_go] {
      auto c = writer ? pool_->acquire_for_write() : pool_->acquire();
      EXPECT_TRUE(c);
      {
        std::lock_guard lock(mutex_);
        served_.push_back(i);
      }
      let_go->wait();
    });
  }

  PoolHandle pool_;
  std::vector<std::unique_ptr<std::latch>> let_go_;
  std::vector<bool> released_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::size_t> served_;
  std::vector<std::uint64_t> job_turns_;
  std::atomic<int> jobs_running_{0};
};

// Each release wakes one waiter, the first to arrive: a writer's turn that ends passes to the first
// writer waiting for one, a connection given back wakes the first caller waiting for a connection;
// the others sleep on.
TEST(DbPool, OneReleaseWakesOneWaiterTheFirstToArrive) {
  struct Case {
    const char* what;
    bool writer;
    std::size_t max_writers, max_connections;
  };
  for (const Case& c : {Case{"writers waiting for a turn", true, 1, 5}, Case{"readers waiting for a connection", false, 5, 1}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    PoolOptions o;
    o.max_writers = c.max_writers;
    o.max_connections = c.max_connections;
    auto pool = *DbPool::open(dir.path() / "a.db", o);
    constexpr std::size_t kWaiting = 4;
    Borrowers borrowers(pool);
    borrowers.first(c.writer);  // served at once, it holds the one place
    for (std::size_t i = 1; i <= kWaiting; ++i) borrowers.queue(c.writer);
    const std::uint64_t woken = pool->wakes();
    for (std::size_t i = 0; i < kWaiting; ++i) {
      borrowers.let_go(i);
      ASSERT_TRUE(test::eventually([&] { return borrowers.served().size() == i + 2; }));
      EXPECT_EQ(borrowers.served().back(), i + 1) << "served in arrival order";
      EXPECT_EQ(pool->wakes() - woken, i + 1) << "a release woke one waiter";
      EXPECT_EQ(pool->waiting(), kWaiting - i - 1);
    }
  }
}

// A release of the write lock wakes one of the connections waiting for it, not all of them: only
// one could take the lock, and the others would only find it taken again. The one woken is the
// first to arrive of those that come first (the writers' turns), then of the others; those not
// woken sleep on until a later release (their own steps are longer than the test).
TEST(LockWaits, OneReleaseWakesOneWaiterTheFirstToArriveOfTheTurnsThenOfTheOthers) {
  LockWaits waits(std::chrono::minutes(2));
  struct Arrival {
    const char* who;
    bool first;
  };
  // In arrival order: woken as turns first ("t1", "t2"), then the others ("o1", "o2").
  const std::vector<Arrival> arrivals{{"o1", false}, {"t1", true}, {"o2", false}, {"t2", true}};
  std::mutex mutex;
  std::vector<std::string> woken;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    threads.emplace_back([&, i] {
      waits.wait(waits.releases(), 0, std::chrono::minutes(2), arrivals[i].first);
      std::lock_guard lock(mutex);
      woken.emplace_back(arrivals[i].who);
    });
    ASSERT_TRUE(test::eventually([&] { return waits.waiting() == static_cast<int>(i + 1); }));
  }
  auto woken_so_far = [&] {
    std::lock_guard lock(mutex);
    return woken;
  };
  const std::vector<std::string> order{"t1", "t2", "o1", "o2"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    waits.released();
    ASSERT_TRUE(test::eventually([&] { return woken_so_far().size() == i + 1; }));
    EXPECT_EQ(woken_so_far().back(), order[i]);
    EXPECT_EQ(waits.woken_by_release(), i + 1) << "one release, one waiter woken";
    EXPECT_EQ(waits.waiting(), static_cast<int>(order.size() - i - 1)) << "the others sleep on";
  }
  for (auto& t : threads) t.join();
  // A release that finds no waiter wakes nobody later: a waiter that tried after it waits for the next.
  waits.released();
  std::atomic<bool> returned{false};
  std::thread late([&] {
    waits.wait(waits.releases(), 0, std::chrono::minutes(2), true);
    returned = true;
  });
  ASSERT_TRUE(test::eventually([&] { return waits.waiting() == 1; }));
  EXPECT_FALSE(returned);
  waits.released();
  late.join();
  EXPECT_EQ(waits.woken_by_release(), order.size() + 1);
}

// A pool of a fresh database in `dir` with a table t (who TEXT), whose connections try again for
// a lock they found held only when a release wakes them (their own steps are longer than a test).
PoolHandle pool_waking_on_release(const test::TempDir& dir) {
  PoolOptions o;
  o.busy_timeout_ms = 120'000;
  o.lock_retry_step = std::chrono::minutes(2);
  auto pool = *DbPool::open(dir.path() / "a.db", o);
  EXPECT_TRUE((*pool->acquire())->exec("CREATE TABLE t (who TEXT)"));
  return pool;
}

// One row written by `who` in a transaction of its own, on a thread of its own, on a connection
// borrowed for a writer's turn when `turn`.
std::future<DbResult> write_on_own_thread(const PoolHandle& pool, bool turn, std::string who) {
  return std::async(std::launch::async, [pool, turn, who = std::move(who)]() -> DbResult {
    auto conn = turn ? pool->acquire_for_write() : pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    DbResult r = (*conn)->exec("BEGIN IMMEDIATE");
    if (r) r = (*conn)->execute("INSERT INTO t VALUES (?)", who);
    if (r) r = (*conn)->exec("COMMIT");
    return r;
  });
}

std::string writers_in_order(const PoolHandle& pool) {
  auto conn = pool->acquire();
  auto st = (*conn)->prepare("SELECT group_concat(who, ' ') FROM (SELECT who FROM t ORDER BY rowid)");
  return st && st->step().value_or(false) ? st->get_text(0) : "";
}

// A connection that finds SQLite's write lock held by another of the pool waits in the pool's
// LockWaits and tries again as soon as that write ends, whichever way it ends: a transaction
// committed or rolled back through exec, or a write through a statement whose connection then goes
// back. Only a release can end the wait here.
TEST(DbPool, AWriterWaitingForSqlitesLockTriesAgainAsSoonAsAnotherWriteOfThePoolEnds) {
  enum class End { ExecCommit, ExecRollback, StatementThenBack };
  struct Case {
    const char* what;
    End end;
    const char* rows;
  };
  for (const Case& c : {Case{"COMMIT through exec", End::ExecCommit, "holder waiter"},
                        Case{"ROLLBACK through exec", End::ExecRollback, "waiter"},
                        Case{"a write by statement, the connection given back", End::StatementThenBack, "holder waiter"}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto pool = pool_waking_on_release(dir);
    std::optional<PooledConnection> holder(*pool->acquire());
    ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*holder)->exec("INSERT INTO t VALUES ('holder')"));
    const std::uint64_t woken = pool->lock_waits().woken_by_release();
    auto waiter = write_on_own_thread(pool, false, "waiter");
    ASSERT_TRUE(test::eventually([&] { return pool->lock_waits().waiting() == 1; }));
    switch (c.end) {
      case End::ExecCommit: EXPECT_TRUE((*holder)->exec("COMMIT")); break;
      case End::ExecRollback: EXPECT_TRUE((*holder)->exec("ROLLBACK")); break;
      case End::StatementThenBack: {
        auto commit = (*holder)->prepare("COMMIT");
        EXPECT_TRUE(commit && commit->run());
        break;
      }
    }
    holder.reset();
    const DbResult written = waiter.get();
    EXPECT_TRUE(written) << (written ? "" : written.error());
    EXPECT_EQ(pool->lock_waits().woken_by_release() - woken, 1u);
    EXPECT_EQ(writers_in_order(pool), c.rows);
  }
}

// A release wakes one waiter, and the next waits for that one's release: one whose write changes
// nothing (a statement that matches no row ends the write lock it took without a change to count)
// hands the release on as its connection goes back, so the waiter behind it is not left to its own
// step. Only a release can end the wait here.
TEST(DbPool, AWaiterWokenWhoseWriteChangesNothingHandsTheReleaseOnAsItsConnectionGoesBack) {
  test::TempDir dir;
  auto pool = pool_waking_on_release(dir);
  std::optional<PooledConnection> holder(*pool->acquire());
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));
  auto unchanged = std::async(std::launch::async, [pool]() -> DbResult {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execute("UPDATE t SET who = who WHERE who = 'nobody'");
  });
  ASSERT_TRUE(test::eventually([&] { return pool->lock_waits().waiting() == 1; }));
  auto behind = write_on_own_thread(pool, false, "behind");
  ASSERT_TRUE(test::eventually([&] { return pool->lock_waits().waiting() == 2; }));
  const std::uint64_t woken = pool->lock_waits().woken_by_release();
  EXPECT_TRUE((*holder)->exec("COMMIT"));
  holder.reset();
  const DbResult nothing_changed = unchanged.get();
  EXPECT_TRUE(nothing_changed) << (nothing_changed ? "" : nothing_changed.error());
  EXPECT_TRUE(test::eventually([&] { return behind.wait_for(0s) == std::future_status::ready; }))
      << "the waiter behind it was left to its own step: " << pool->lock_waits().waiting() << " waiting";
  const DbResult written = behind.get();
  EXPECT_TRUE(written) << (written ? "" : written.error());
  EXPECT_EQ(pool->lock_waits().woken_by_release() - woken, 2u);
  EXPECT_EQ(writers_in_order(pool), "behind");
}

// Beside a writer's turn waiting for SQLite's write lock, a write outside the turns (a background
// pass borrowing through acquire) is not woken by the release: the turn's write goes first, and the
// other is woken by the release of that one.
TEST(DbPool, AWriterOfATurnIsWokenForSqlitesLockBeforeAWriteOutsideTheTurns) {
  test::TempDir dir;
  auto pool = pool_waking_on_release(dir);
  std::optional<PooledConnection> holder(*pool->acquire());
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));
  auto outside = write_on_own_thread(pool, false, "outside");
  ASSERT_TRUE(test::eventually([&] { return pool->lock_waits().waiting() == 1; }));
  auto in_turn = write_on_own_thread(pool, true, "turn");
  ASSERT_TRUE(test::eventually([&] { return pool->lock_waits().waiting() == 2; }));
  EXPECT_TRUE((*holder)->exec("COMMIT"));
  holder.reset();
  const DbResult turn_written = in_turn.get();
  const DbResult outside_written = outside.get();
  EXPECT_TRUE(turn_written && outside_written);
  EXPECT_EQ(writers_in_order(pool), "turn outside");
}

// A pool of a fresh database in `dir` with `writers` turns.
PoolHandle pool_with_writers(const test::TempDir& dir, std::size_t writers) {
  PoolOptions o;
  o.max_writers = writers;
  return *DbPool::open(dir.path() / "a.db", o);
}

// Writes queued on the pool's writer wait as entries of its queue, in one order with the callers
// waiting in acquire_for_write: behind a held turn, with two workers and four jobs queued (a caller
// waiting on a thread of its own among them), no worker is taken or lent, so a read posted after
// them runs at once. Each release hands the turn to the next in arrival order; a job's write takes
// the turn it was handed (one turn), and a job that writes nothing passes it on as it returns.
TEST(DbPool, QueuedWritesHoldNoWorkerAndTakeTheirTurnsInArrivalOrder) {
  test::TempDir dir;
  auto pool = pool_with_writers(dir, 1);
  runtime::WorkerPool workers(2);
  {
    Borrowers borrowers(pool);
    borrowers.first(true);                 // 0 holds the one turn
    borrowers.queue_job(workers);          // 1
    borrowers.queue(true);                 // 2, waiting in acquire_for_write
    borrowers.queue_job(workers);          // 3
    borrowers.queue_job(workers, false);   // 4 writes nothing
    borrowers.queue_job(workers);          // 5
    EXPECT_EQ(workers.lent(), 0u) << "no stand-in serves for a queued write";
    auto read = workers.submit([&] { return pool->acquire().has_value(); });
    ASSERT_TRUE(test::eventually([&] { return read.wait_for(0s) == std::future_status::ready; }))
        << "the read waited for a worker behind the queued writes";
    EXPECT_TRUE(read.get());
    EXPECT_EQ(borrowers.served(), std::vector<std::size_t>{0});
    const std::uint64_t woken = pool->wakes();
    for (std::size_t i = 0; i < 4; ++i) {
      borrowers.let_go(i);
      const std::size_t expected = i == 3 ? 6 : i + 2;  // 4 is served and done, then 5
      ASSERT_TRUE(test::eventually([&] { return borrowers.served().size() == expected; }));
    }
    EXPECT_EQ(borrowers.served(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool->wakes() - woken, 5u) << "each turn that ended was handed to one waiter";
    EXPECT_EQ(borrowers.job_turns(), (std::vector<std::uint64_t>{1, 1, 1}));
  }
  EXPECT_EQ(pool->waiting(), 0u);
  workers.shutdown();
}

// Writes queued when the pool closes still run, without a turn: their borrows fail as any
// caller's would ("pool closed"), so every command answers.
TEST(DbPool, WritesQueuedWhenThePoolClosesRunAndFindItClosed) {
  test::TempDir dir;
  auto pool = pool_with_writers(dir, 1);
  runtime::WorkerPool workers(2);
  // A queued write that borrows, and what its borrow gave.
  auto queue_borrow = [&] {
    auto outcome = std::make_shared<std::promise<std::string>>();
    pool->queue_write(workers, [pool, outcome] {
      auto c = pool->acquire_for_write();
      outcome->set_value(c ? "written" : c.error());
    });
    return outcome->get_future();
  };
  std::vector<std::future<std::string>> outcomes;
  {
    Borrowers holder(pool);
    holder.first(true);
    for (int i = 0; i < 2; ++i) outcomes.push_back(queue_borrow());
    EXPECT_EQ(pool->waiting(), 2u);
    pool->close();
    EXPECT_EQ(pool->waiting(), 0u);
  }
  outcomes.push_back(queue_borrow());
  for (auto& f : outcomes) EXPECT_EQ(f.get(), "pool closed");
  workers.shutdown();
}

// A pass writing in many short turns begins each after the writes that came during the last: while
// a user's write holds a turn (as it does while it waits for SQLite's lock behind the pass), the
// pass's borrow waits although the second turn is free, and it gets its turn once that write is
// done. With no other writer it borrows at once, and past its limit it goes ahead all the same.
TEST(DbPool, APassesNextTurnBeginsAfterTheWritesThatCameMeanwhile) {
  test::TempDir dir;
  auto pool = pool_with_writers(dir, 2);
  { ASSERT_TRUE(pool->acquire_for_write_after_others(std::chrono::hours(1))) << "no writer about"; }
  Borrowers user(pool);
  user.first(true);
  { EXPECT_TRUE(pool->acquire_for_write_after_others(0ms)) << "past its limit"; }
  std::atomic<bool> got{false};
  std::thread pass([&] { got = pool->acquire_for_write_after_others(std::chrono::hours(1)).has_value(); });
  { ASSERT_TRUE(pool->acquire_for_write()) << "the second turn is free"; }
  EXPECT_FALSE(got.load()) << "the pass went before the user's write";
  user.let_go(0);
  EXPECT_TRUE(test::eventually([&] { return got.load(); }));
  pass.join();
}

// While a pass's turn lasts it is the only one: writers and queued writes that come meanwhile wait
// in the pool though a second turn is free (not beside it on SQLite's write lock), and as the
// pass's connection goes back both turns go to them at once.
TEST(DbPool, APassesTurnIsTheOnlyOneAndTheWritersThatCameMeanwhileTakeBothTurnsAfterIt) {
  test::TempDir dir;
  auto pool = pool_with_writers(dir, 2);
  runtime::WorkerPool workers(2);
  Borrowers users(pool);
  {
    auto pass = pool->acquire_for_write_after_others(std::chrono::hours(1));
    ASSERT_TRUE(pass);
    users.queue(true);
    users.queue_job(workers);
    EXPECT_TRUE(users.served().empty());
    EXPECT_EQ(pool->waiting(), 2u);
  }
  ASSERT_TRUE(test::eventually([&] { return users.served().size() == 2; }));
  EXPECT_EQ(pool->waiting(), 0u);
  // Once they are done, the next writer finds a turn at once.
  users.let_go(0);
  users.let_go(1);
  users.first(true);
}

// The connections handed out while a checkpoint hold lasts write no checkpoint at their commits
// (SQLite's automatic checkpoint off), holds may overlap, and after the last one ends each
// connection has its automatic checkpoint back, one borrowed during the hold too.
TEST(DbPool, ConnectionsHandedOutDuringACheckpointHoldWriteNoCheckpointAndGetItBackAfter) {
  test::TempDir dir;
  auto pool = *DbPool::open(dir.path() / "a.db");
  auto pages = [](DbValue<PooledConnection>& c) { return (*c)->query_int("PRAGMA wal_autocheckpoint")->value_or(-1); };
  {
    auto c = pool->acquire();
    EXPECT_EQ(pages(c), 1000);
  }
  pool->hold_checkpoints();
  {
    auto c = pool->acquire();
    EXPECT_EQ(pages(c), 0);
  }
  pool->hold_checkpoints();
  pool->release_checkpoints();
  {
    auto c = pool->acquire_for_write();
    EXPECT_EQ(pages(c), 0) << "one hold still lasts";
    pool->release_checkpoints();
  }
  auto c = pool->acquire();
  EXPECT_EQ(pages(c), 1000);
}

std::vector<NestedAcquire> seen_nested;
void record_nested(const NestedAcquire& nested) { seen_nested.push_back(nested); }

TEST(DbPool, ASecondAcquireByAThreadThatHoldsOneIsReportedWithBothCallers) {
  test::TempDir dir;
  auto pool = *DbPool::open(dir.path() / "a.db");
  seen_nested.clear();
  set_nested_acquire_handler(&record_nested);
  {
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    const int first_line = __LINE__ - 2;
    // Another thread borrowing meanwhile is no nesting.
    std::thread other([&] { EXPECT_TRUE(pool->acquire().has_value()); });
    other.join();
    EXPECT_TRUE(seen_nested.empty());

    auto second = pool->acquire();
    const int second_line = __LINE__ - 1;
    EXPECT_TRUE(second) << "reported, not refused";
    ASSERT_EQ(seen_nested.size(), 1u);
    EXPECT_EQ(seen_nested[0].holder.line(), static_cast<std::uint_least32_t>(first_line));
    EXPECT_EQ(seen_nested[0].caller.line(), static_cast<std::uint_least32_t>(second_line));
  }
  // Once both went back, the thread borrows again freely.
  { auto again = pool->acquire(); }
  set_nested_acquire_handler(nullptr);
  EXPECT_EQ(seen_nested.size(), 1u);
}


}  // namespace
}  // namespace corvalen::db
