// The pass a first login after an upgrade runs over the phone hashes, on an account database of
// 20,000 clients whose hashes an earlier version made, three times over: how long it takes, in how
// many turns, its longest turn (from the turn taken to the connection given back, commit
// included) by phase with the CPU time the thread had in it, the checkpoints beside the turns, and
// how long a user's write waits meanwhile (the longest of writes made one after another while it
// runs, split into the wait for its turn and its statements; target: under 100 ms), beside the same
// write with no pass running. The duplicate check answers through the pass: a check per write
// finds a stored number. Prints figures and the load average; asserts nothing but what the check
// answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/crm/crm_write.hpp"
#include "commands/db_lifecycle/repairs.hpp"
#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "domain/pepper.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "keys/master_key.hpp"

namespace {

using namespace corvalen;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAdmin = 1001;
constexpr std::int64_t kClients = 20'000;
constexpr double kLongestWaitTargetMs = 100.0;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// The machine's load over the last minute, as the kernel reports it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_since(Clock::time_point start) { return ms(Clock::now() - start); }

// The longest parts of the writes measured: the wait for the writer's turn, and the statements
// (the longest of them split into BEGIN, the UPDATE and the commit).
double g_turn_wait = 0, g_sql = 0, g_sql_begin = 0, g_sql_update = 0, g_sql_commit = 0;
// One user's write as a command makes it: the write lock, one row, commit; its whole time.
double one_write(const db::PoolHandle& pool, std::int64_t id) {
  const auto start = Clock::now();
  auto conn = pool->acquire_for_write();
  if (!conn) die(conn.error());
  g_turn_wait = std::max(g_turn_wait, ms_since(start));
  const auto sql_start = Clock::now();
  auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) die(tx.error());
  const auto update_start = Clock::now();
  if (!(*conn)->execute("UPDATE members SET name = name WHERE id = ?", id)) die("user write");
  const auto commit_start = Clock::now();
  if (!tx->commit()) die("user commit");
  if (ms_since(sql_start) > g_sql) {
    g_sql = ms_since(sql_start);
    g_sql_begin = ms(update_start - sql_start);
    g_sql_update = ms(commit_start - update_start);
    g_sql_commit = ms_since(commit_start);
  }
  return ms_since(start);
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvalen-bench-phone-pass-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  const std::filesystem::path dir = tmpl;
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  setenv("DETERMINISTIC_HASH_PEPPER", "bench-pepper-for-duplicate-hashes", 1);
  const auto data_dir = dir / "com.vantlor.engine";
  std::filesystem::create_directories(data_dir / "pb_data");
  crypto::key_custody().set_crypto_data_dir(data_dir);

  auto opened = db::DbPool::open(user_db_path(data_dir, kAdmin));
  if (!opened) die(opened.error());
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  const db::PoolHandle pool = *opened;
  SharedPool shared;
  shared.replace(pool, kAdmin);
  {
    auto conn = pool->acquire();
    if (!conn || !(*conn)->execute("INSERT INTO matchmakers (id, name, role) VALUES (?, '管理员', '管理员')", kAdmin))
      die("matchmaker row");
  }
  set_verified_identity({kAdmin, "admin"});
  bind_salt_account(kAdmin);
  std::array<std::uint8_t, 32> salt_bytes;
  salt_bytes.fill(0x42);
  if (!store_cached_salt(crypto::Key32(salt_bytes), SaltClock::now() + std::chrono::hours(24))) die("salt");

  json rows = json::array();
  for (std::int64_t i = 0; i < kClients; ++i) {
    rows.push_back({{"name", fmt::format("客户{}", i)}, {"phone", fmt::format("139 {:04} {:04}", i / 10000, i % 10000)}});
  }
  if (auto r = bulk_add_members(shared, rows, kAdmin); !r || r->inserted != kClients) die("import");
  // The hashes as the version before the phone reader's: the number without separators.
  auto make_hashes_old = [&] {
    auto conn = pool->acquire_for_write();
    if (!conn) die(conn.error());
    auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) die(tx.error());
    for (std::int64_t i = 0; i < kClients; ++i) {
      const auto old = deterministic_hash(fmt::format("139{:04}{:04}", i / 10000, i % 10000), kAdmin);
      if (!old || !(*conn)->execute("UPDATE members SET phone_hash = ? WHERE id = ?", *old, i + 1)) die("old hash");
    }
    if (!(*conn)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '2')", kPhoneHashesNormalizedKey))
      die("settings");
    if (!tx->commit()) die("old hashes");
    if (!(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint");
  };

  std::int64_t missed = 0;
  for (int run = 1; run <= 3; ++run) {
    make_hashes_old();
    // The same writes and checks with no pass running, as many as a pass usually sees: the machine's
    // own longest.
    std::vector<double> alone;
    for (std::int64_t i = 0; i < 1500; ++i) {
      alone.push_back(one_write(pool, 1 + i));
      (void)find_duplicate_contact_owner(pool, "+86 139-0000-0001", std::nullopt, kAdmin);
    }

    std::atomic<bool> done{false};
    std::int64_t changed = 0;
    double pass_ms = 0;
    PassTurns turns;
    std::thread pass([&] {
      const auto start = Clock::now();
      auto r = normalize_phone_hashes(pool, {}, &turns);
      if (!r) die(r.error().to_string());
      changed = *r;
      pass_ms = ms_since(start);
      done = true;
    });
    g_turn_wait = g_sql = g_sql_begin = g_sql_update = g_sql_commit = 0;
    std::vector<double> beside;
    std::int64_t checks = 0, missed_here = 0;
    for (std::int64_t i = 0; !done; ++i) {
      beside.push_back(one_write(pool, 1 + i % kClients));
      const std::int64_t j = i % kClients;
      auto found = find_duplicate_contact_owner(pool, fmt::format("+86 139-{:04}-{:04}", j / 10000, j % 10000),
                                                std::nullopt, kAdmin);
      ++checks;
      if (!found || !*found) ++missed_here;
    }
    pass.join();
    missed += missed_here;
    if (beside.empty()) beside.push_back(0);

    std::sort(alone.begin(), alone.end());
    std::sort(beside.begin(), beside.end());
    const double longest_turn = ms(turns.longest);
    fmt::print("run {} (load average {}):\n", run, load_average());
    fmt::print("  pass over {} clients: {} rewritten in {:.0f} ms (reading and hashing {:.0f} ms), {} turns, longest "
               "turn {:.1f} ms, log at most {} pages\n",
               kClients, changed, pass_ms, ms(turns.plan), turns.count, longest_turn, turns.longest_log);
    const TurnPhases& t = turns.longest_turn;
    fmt::print("  its phases: begin {:.1f}, {} UPDATEs {:.1f}, commit {:.1f}, connection back {:.1f} ms; CPU {:.1f} ms "
               "of {:.1f} ms, preempted {} times, blocked {} times\n",
               ms(t.begin), t.rows, ms(t.updates), ms(t.commit), ms(t.give_back), ms(t.cpu), ms(t.total), t.preempted,
               t.blocked);
    fmt::print("  beside the turns: the longest wait for a turn {:.1f} ms, the longest checkpoint after one {:.1f} ms\n",
               ms(turns.longest_wait), ms(turns.longest_checkpoint));
    fmt::print("  a user's write with no pass ({} writes): median {:.2f} ms, longest {:.2f} ms\n", alone.size(),
               alone[alone.size() / 2], alone.back());
    fmt::print("  a user's write during the pass ({} writes): median {:.2f} ms, longest {:.2f} ms ({:.1f}x the longest "
               "with no pass; target under {:.0f} ms) {}\n",
               beside.size(), beside[beside.size() / 2], beside.back(), beside.back() / alone.back(), kLongestWaitTargetMs,
               beside.back() < kLongestWaitTargetMs ? "ok" : "OVER");
    fmt::print("  of which the longest wait for its turn {:.1f} ms, the longest in SQLite (begin to commit) {:.1f} ms "
               "(BEGIN {:.1f}, UPDATE {:.1f}, commit {:.1f})\n",
               g_turn_wait, g_sql, g_sql_begin, g_sql_update, g_sql_commit);
    fmt::print("  duplicate checks during the pass that missed a stored number: {} of {}\n", missed_here, checks);
  }
  std::filesystem::remove_all(dir);
  return missed == 0 ? 0 : 1;
}
