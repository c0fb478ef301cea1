#include "sync/sync_hooks/drain_kick.hpp"

#include <mutex>
#include <utility>

#include "runtime/task_owner.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks::drain_kick";

struct KickState {
  std::mutex mutex;
  std::shared_ptr<SharedPool> shared_pool;
  std::int64_t account_id = 0;
  std::uint64_t generation = 0;  // of the registered loop; 0 while none is registered
  std::uint64_t last_generation = 0;
  bool running = false;  // a kicked drain has been posted and has not finished
  bool pending = false;  // a kick arrived while it ran
};

// Never destroyed: a drain let go at the process's exit may still reach it.
KickState& kick_state() {
  static KickState* state = new KickState();
  return *state;
}

void drain_for(const std::shared_ptr<SharedPool>& shared_pool, std::int64_t account_id) {
  // After an account switch the installed database is another account's; its rows are not ours.
  if (!shared_pool || shared_pool->installed_account() != account_id) return;
  auto pool = get_pool(*shared_pool);
  if (!pool) return;
  if (auto drained = drain_deferred_queue(kKickedDrainBudget, *pool, account_id); !drained)
    log::warn(kTarget, "[Sync] 暂存队列排空失败: {}", drained.error());
}

// Runs kicked drains until no kick is pending; a logout (the job's cancellation) or the loop's end
// drops what is still pending, since the next login's tick drains it. Whether another round runs is
// decided under the same lock that a kick takes, so no kick falls between the last round and the end.
void run_kicked_drains() {
  KickState& s = kick_state();
  bool settled = false;
  struct Settle {  // a drain that throws still frees the slot
    KickState& s;
    const bool& settled;
    ~Settle() {
      if (settled) return;
      std::lock_guard lock(s.mutex);
      s.running = false;
      s.pending = false;
    }
  } settle{s, settled};
  for (;;) {
    std::shared_ptr<SharedPool> shared_pool;
    std::int64_t account_id = 0;
    {
      std::lock_guard lock(s.mutex);
      if (s.generation == 0 || runtime::cancel_requested()) {
        s.running = false;
        s.pending = false;
        settled = true;
        return;
      }
      shared_pool = s.shared_pool;
      account_id = s.account_id;
      s.pending = false;
    }
    drain_for(shared_pool, account_id);
    std::lock_guard lock(s.mutex);
    if (!s.pending) {
      s.running = false;
      settled = true;
      return;
    }
  }
}

}  // namespace

PollingDrainRegistration::PollingDrainRegistration(std::shared_ptr<SharedPool> shared_pool, std::int64_t account_id) {
  KickState& s = kick_state();
  std::lock_guard lock(s.mutex);
  generation_ = ++s.last_generation;
  s.generation = generation_;
  s.shared_pool = std::move(shared_pool);
  s.account_id = account_id;
}

PollingDrainRegistration::~PollingDrainRegistration() {
  KickState& s = kick_state();
  std::lock_guard lock(s.mutex);
  if (s.generation != generation_) return;
  s.generation = 0;
  s.shared_pool.reset();
  s.account_id = 0;
  s.pending = false;
}

void kick_outbound_drain() {
  KickState& s = kick_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.generation == 0) return;
    if (s.running) {
      s.pending = true;
      return;
    }
    s.running = true;
  }
  // Posted outside the lock: the task owner takes its own lock, and the job takes this one.
  if (!runtime::account_tasks().post("outbound_drain_kick", run_kicked_drains)) {
    std::lock_guard lock(s.mutex);
    s.running = false;
    log::debug(kTarget, "[Sync] 即时排空未能启动（账号任务正在停止），留给轮询");
  }
}

}  // namespace corvalen::sync
