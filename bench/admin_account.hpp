// The logged-in administrator of the benchmarks that drive member commands directly: its account
// database in a fresh temporary folder with the migrations applied, its matchmaker row, the
// verified identity, a file credential store, a fixed pepper and a cached cloud salt, as a login
// leaves them. Single-threaded use, once per program.
#pragma once

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "keys/master_key.hpp"
#include "paired_timing.hpp"

namespace bench_account {

struct AdminAccount {
  std::filesystem::path dir;   // the temporary folder, for the caller to remove
  std::filesystem::path file;  // the account database
  corvalen::db::PoolHandle pool;
};

// Opens the account of `admin` under a folder named after `name` and puts its pool into `shared`.
inline AdminAccount open_admin_account(std::string_view name, std::int64_t admin, corvalen::SharedPool& shared) {
  using namespace corvalen;
  using bench_timing::die;
  AdminAccount out;
  out.dir = bench_timing::make_temp_dir(name);
  setenv("XDG_DATA_HOME", out.dir.c_str(), 1);
  setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  setenv("DETERMINISTIC_HASH_PEPPER", "bench-pepper-for-duplicate-hashes", 1);
  const auto data_dir = out.dir / "com.vantlor.engine";
  std::filesystem::create_directories(data_dir / "pb_data");
  crypto::key_custody().set_crypto_data_dir(data_dir);

  out.file = user_db_path(data_dir, admin);
  auto opened = db::DbPool::open(out.file);
  if (!opened) die(opened.error());
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  out.pool = *opened;
  shared.replace(out.pool, admin);
  {
    auto conn = out.pool->acquire();
    if (!conn || !(*conn)->execute("INSERT INTO matchmakers (id, name, role) VALUES (?, '管理员', '管理员')", admin))
      die("matchmaker row");
  }
  set_verified_identity({admin, "admin"});
  bind_salt_account(admin);
  std::array<std::uint8_t, 32> salt_bytes;
  salt_bytes.fill(0x42);
  if (!store_cached_salt(crypto::Key32(salt_bytes), SaltClock::now() + std::chrono::hours(24))) die("salt");
  return out;
}

}  // namespace bench_account
