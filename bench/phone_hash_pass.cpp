// The pass a first login after an upgrade runs over the phone hashes, on an account database of
// 20,000 clients whose hashes an earlier version made: how long it takes, in how many turns, and
// how long a user's write waits for the write lock meanwhile (the longest of writes made one after
// another while it runs; target: under 100 ms), beside the same write with no pass running. The
// duplicate check answers through the pass: a check per write finds a stored number. Prints
// figures; asserts nothing but what the check answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One user's write as a command makes it: the write lock, one row, commit; its whole time.
double one_write(const db::PoolHandle& pool, std::int64_t id) {
  const auto start = Clock::now();
  auto conn = pool->acquire_for_write();
  if (!conn) die(conn.error());
  auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) die(tx.error());
  if (!(*conn)->execute("UPDATE members SET name = name WHERE id = ?", id)) die("user write");
  if (!tx->commit()) die("user commit");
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
  {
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
  }

  std::vector<double> alone;
  for (int i = 0; i < 50; ++i) alone.push_back(one_write(pool, 1 + i));

  std::atomic<bool> done{false};
  std::int64_t changed = 0;
  double pass_ms = 0;
  std::thread pass([&] {
    const auto start = Clock::now();
    auto r = normalize_phone_hashes(pool);
    if (!r) die(r.error().to_string());
    changed = *r;
    pass_ms = ms_since(start);
    done = true;
  });
  std::vector<double> beside;
  std::int64_t missed = 0;
  for (std::int64_t i = 0; !done; ++i) {
    beside.push_back(one_write(pool, 1 + i % kClients));
    const std::int64_t j = i % kClients;
    auto found = find_duplicate_contact_owner(pool, fmt::format("+86 139-{:04}-{:04}", j / 10000, j % 10000), std::nullopt,
                                              kAdmin);
    if (!found || !*found) ++missed;
  }
  pass.join();

  std::sort(alone.begin(), alone.end());
  std::sort(beside.begin(), beside.end());
  fmt::print("phone hash pass over {} clients: {} rewritten in {:.0f} ms\n", kClients, changed, pass_ms);
  fmt::print("a user's write alone: median {:.2f} ms, longest {:.2f} ms\n", alone[alone.size() / 2], alone.back());
  fmt::print("a user's write during the pass ({} writes): median {:.2f} ms, longest {:.2f} ms (target under {:.0f} ms) {}\n",
             beside.size(), beside[beside.size() / 2], beside.back(), kLongestWaitTargetMs,
             beside.back() < kLongestWaitTargetMs ? "ok" : "OVER");
  fmt::print("duplicate checks during the pass that missed a stored number: {} of {}\n", missed, beside.size());
  std::filesystem::remove_all(dir);
  return missed == 0 ? 0 : 1;
}
