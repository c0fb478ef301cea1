// How long run_migrations takes on an empty database (first login of an account) and on an
// up-to-date one (every later login, limit 50 ms), each next to the bare SQL on the same kind of
// file measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/embedded_migrations.hpp"
#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"

namespace {

using corvalen::db::DbPool;
using Clock = std::chrono::steady_clock;

constexpr double kUpToDateLimitMs = 50.0;

struct Figures {
  double median;
  double p95;
  double max;
};

// Takes the samples by value, so sorting leaves the caller's vector as it was. `ms` must not be
// empty, since the indexes and `back()` need an element. With an even count the median is the
// upper of the two middle samples. For 200 samples p95 is index 190; for 15 it is 15 * 95 / 100 =
// 14, the last index, so p95 equals the maximum.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

double time_ms(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvalen-bench-XXXXXX").string();
  // mkdtemp replaces the trailing Xs in place, hence the writable string, which afterwards holds
  // the folder's real name.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

corvalen::db::PoolHandle open_pool(const std::filesystem::path& file) {
  auto pool = DbPool::open(file);
  if (!pool) {
    fmt::print(stderr, "open {}: {}\n", file.string(), pool.error());
    std::exit(1);
  }
  return *pool;
}

void must(const corvalen::db::DbResult& r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const auto dir = make_temp_dir();
  constexpr int kFreshRuns = 15;
  constexpr int kUpToDateRuns = 200;

  std::vector<double> fresh, bare_fresh;
  for (int i = 0; i < kFreshRuns; ++i) {
    // Each round needs a new file, because a migrated one is no longer empty. Opening it stays
    // outside the timing.
    auto pool = open_pool(dir / fmt::format("fresh_{}.db", i));
    fresh.push_back(time_ms([&] { must(corvalen::db::run_migrations(pool), "fresh migration"); }));

    // The same SQL, one transaction per migration, without clean-up, ledger or checksums.
    auto bare = open_pool(dir / fmt::format("bare_{}.db", i));
    // Acquired before the clock starts, so the bare figure holds only the SQL and its
    // transactions.
    auto conn = bare->acquire();
    bare_fresh.push_back(time_ms([&] {
      for (const auto& m : corvalen::db::embedded_migrations()) {
        must((*conn)->exec("BEGIN"), "begin");
        must((*conn)->exec(m.sql), "bare migration");
        must((*conn)->exec("COMMIT"), "commit");
      }
    }));
  }

  auto pool = open_pool(dir / "current.db");
  // This untimed run applies the migrations, so that each timed run below meets an up-to-date
  // database.
  must(corvalen::db::run_migrations(pool), "first migration");
  std::vector<double> current, bare_read;
  for (int i = 0; i < kUpToDateRuns; ++i) {
    current.push_back(time_ms([&] { must(corvalen::db::run_migrations(pool), "up-to-date migration"); }));
    auto conn = pool->acquire();
    bare_read.push_back(time_ms([&] {
      // Preparing the statement is part of the timed cost; the rows are then stepped through
      // without reading their columns.
      auto st = (*conn)->prepare("SELECT version, checksum FROM _schema_migrations ORDER BY version");
      if (!st) std::exit(1);
      while (*st->step()) {
      }
    }));
  }

  auto f = figures(fresh);
  auto bf = figures(bare_fresh);
  auto c = figures(current);
  auto br = figures(bare_read);
  fmt::print("empty database, {} migrations ({} runs): median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms\n",
             corvalen::db::embedded_migrations().size(), kFreshRuns, f.median, f.p95, f.max);
  fmt::print("  bare migration SQL on an empty file, same run: median {:.2f} ms\n", bf.median);
  // The verdict rests on p95, not the maximum: the nine slowest of 200 runs can pass 50 ms and it
  // still prints "within". Exactly 50 ms counts as "OVER". The exit status stays 0 either way.
  fmt::print("up-to-date database ({} runs): median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms; limit {:.0f} ms: {}\n",
             kUpToDateRuns, c.median, c.p95, c.max, kUpToDateLimitMs, c.p95 < kUpToDateLimitMs ? "within" : "OVER");
  fmt::print("  bare ledger read on the same file, same run: median {:.3f} ms\n", br.median);

  pool->close();
  std::error_code ec;
  // The `error_code` overload reports a failed removal through `ec` instead of throwing, so
  // leftover files do not fail the run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
