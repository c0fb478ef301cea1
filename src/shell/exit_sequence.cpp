#include "shell/exit_sequence.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "db/sqlite.hpp"
#include "domain/pool.hpp"
#include "shell/single_instance.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "runtime/task_owner.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

// Commands still running when the loop ends may hold a connection and commit after a checkpoint;
// sealing would then delete the write-ahead log that holds their write. The exit waits this long for
// them (after the wait for the account's tasks) and otherwise leaves the plain files to the next login.
constexpr auto kExitDrainLimit = std::chrono::seconds(10);
// The sealing reads and writes the whole database once, which a loaded machine can make slow.
constexpr auto kSealingAllowance = std::chrono::seconds(20);

std::atomic<bool> g_pool_checkpointed_at_exit{false};
std::atomic<bool> g_exit_encryption_claimed{false};
std::atomic<bool> g_connections_outlived_exit{false};

void emergency(const char* what, const std::string& detail) {
  std::fprintf(stderr, "[CVDB-EMERGENCY] %s: %s\n", what, detail.c_str());
  std::fflush(stderr);
}

}  // namespace

const std::chrono::seconds kExitSequenceLimit =
    std::chrono::duration_cast<std::chrono::seconds>(runtime::kExitTaskWait) + kExitDrainLimit + kSealingAllowance;

void on_run_event_exit(AppHandle& app, const std::filesystem::path& data_dir) {
  // The account's background work ends (or is given up on) before its database is checkpointed.
  runtime::account_tasks().cancel_and_join(runtime::kExitTaskWait);
  if (app.shared_pool) {
    bool locked = false;
    if (auto pool = app.shared_pool->try_take(locked)) {
      if (pool->close_and_wait_for(kExitDrainLimit)) {
        auto conn = db::Connection::open(pool->path());
        // Only a complete checkpoint lets the sealing skip its own.
        if (conn && wal_checkpoint_truncate(*conn)) g_pool_checkpointed_at_exit = true;
      } else {
        g_connections_outlived_exit = true;
      }
    }
  }
  encrypt_database_on_exit();
  if (owns_primary_port()) {
    std::error_code ec;
    std::filesystem::remove(data_dir / ".instance_nonce", ec);
  }
}

void encrypt_database_on_exit() {
  bool expected = false;
  if (!g_exit_encryption_claimed.compare_exchange_strong(expected, true)) return;
  const std::int64_t id = open_account_id().load();
  if (id <= 0) return;
  auto dir = crypto::get_crypto_data_dir();
  if (!dir) return;
  const fs::path plain = user_db_path(*dir, id);
  std::error_code ec;
  if (!fs::exists(plain, ec)) return;

  if (g_connections_outlived_exit) {
    emergency("仍有数据库操作未结束（明文保留，下次登录继续使用）", "等待后仍有连接未归还");
    return;
  }
  if (!g_pool_checkpointed_at_exit) {
    auto conn = db::Connection::open(plain);
    db::DbResult cp = conn ? wal_checkpoint_truncate(*conn)
                           : db::DbResult(std::unexpected("打开数据库失败: " + conn.error()));
    if (!cp) {
      // Sealing now would drop what is still only in the write-ahead log; the plain files stay
      // and the next login opens them (they are newer than the at-rest file).
      emergency("WAL checkpoint 失败（明文保留，下次登录继续使用）", cp.error());
      return;
    }
  }

  const fs::path sealed = db_side_file(plain, "db.enc");
  auto sealed_time = fs::last_write_time(sealed, ec);
  bool sealed_known = !ec;
  auto plain_time = fs::last_write_time(plain, ec);
  if (sealed_known && !ec && sealed_time >= plain_time) {
    // A plain file older than its at-rest file is a leftover of an earlier sealing.
    for (const char* ext : {"db", "db-wal", "db-shm"}) fs::remove(db_side_file(plain, ext), ec);
    open_account_id().store(0);
    return;
  }
  if (auto r = crypto::encrypt_database_file(plain, id); r) {
    open_account_id().store(0);
  } else {
    emergency("紧急加密失败（.db 明文保留）", r.error());
  }
}

}  // namespace corvalen
