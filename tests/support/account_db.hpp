// A logged-in account database for command tests: a real file at user_db_path in the application
// data folder of a private home (IsolatedHome: temporary XDG folders, file credential store),
// brought to the current schema by the real migrations and installed into the app's SharedPool, as
// login leaves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"

namespace corvalen::test {

class AccountDb {
 public:
  // Creates the database of `account_id` and installs its pool into `app`. Throws on failure.
  explicit AccountDb(TestApp& app, std::int64_t account_id = 1);
  ~AccountDb();
  AccountDb(const AccountDb&) = delete;
  AccountDb& operator=(const AccountDb&) = delete;

  // The application data folder of the private home.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The account database file.
  const std::filesystem::path& file() const { return file_; }
  const db::PoolHandle& pool() const { return pool_; }
  // A connection of its own for setting up and checking rows outside the commands.
  db::Connection connect() const;

 private:
  TestApp& app_;
  IsolatedHome home_;
  std::filesystem::path data_dir_;
  std::filesystem::path file_;
  db::PoolHandle pool_;
};

}  // namespace corvalen::test
