// The end of the process: stop the account's background tasks, checkpoint and release the open
// pool, seal the open account database at most once per process, and remove ".instance_nonce"
// (only the primary instance wrote it).
// on_run_event runs on the shell's thread at the final exit; the signal thread may run
// encrypt_database_on_exit concurrently, and the once-only claim keeps the sealing single.
#pragma once

#include <chrono>
#include <filesystem>

#include "commands/app_handle.hpp"

namespace corvalen {

// The final exit event: the account's tasks are stopped and joined (for a bounded wait) first, so
// that none writes to the database after it; then the pool is closed (only when its write lock is
// free at once) and its
// borrowed connections awaited for a bounded time, then checkpointed; the exit sealing; the nonce
// removal. Connections still out after the wait leave the plain files unsealed, so nothing committed
// is lost.
void on_run_event_exit(AppHandle& app, const std::filesystem::path& data_dir);
// The longest on_run_event_exit is expected to take: its two bounded waits and the sealing. A
// watcher of the exit (the signal thread) gives it this long once it has begun.
extern const std::chrono::seconds kExitSequenceLimit;

// Seals the open account database once per process; failures go to standard error.
void encrypt_database_on_exit();

}  // namespace corvalen
