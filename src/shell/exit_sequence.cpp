#include "shell/exit_sequence.hpp"

#include <atomic>

#include "domain/pool.hpp"
#include "shell/single_instance.hpp"

namespace corvalen {
namespace {

std::atomic<bool> g_pool_checkpointed_at_exit{false};
std::atomic<bool> g_exit_encryption_claimed{false};

}  // namespace

void on_run_event_exit(AppHandle& app, const std::filesystem::path& data_dir) {
  if (app.shared_pool) {
    bool locked = false;
    if (auto pool = app.shared_pool->try_take(locked)) {
      if (auto conn = pool->acquire()) (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      g_pool_checkpointed_at_exit = true;
      pool->close();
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
  if (open_account_id().load() <= 0) return;
  // Sealing the account database joins here with the at-rest file layer.
}

}  // namespace corvalen
