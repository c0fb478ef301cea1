#include "sync/sync_hooks/drain_kick.hpp"

#include <mutex>
#include <utility>

#include "runtime/kicked_drain.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks::drain_kick";

// The registered polling loop, the target of the kicks.
struct Registration {
  std::mutex mutex;
  std::shared_ptr<SharedPool> shared_pool;
  std::int64_t account_id = 0;
  std::uint64_t generation = 0;  // of the registered loop; 0 while none is registered
  std::uint64_t last_generation = 0;
};

// Never destroyed: a drain let go at the process's exit may still reach it.
Registration& registration() {
  static auto* state = new Registration();
  return *state;
}

// One pass over the queue of the account registered when the pass begins; none while no loop is.
void drain_registered_queue() {
  std::shared_ptr<SharedPool> shared_pool;
  std::int64_t account_id = 0;
  {
    Registration& r = registration();
    std::lock_guard lock(r.mutex);
    if (r.generation == 0) return;
    shared_pool = r.shared_pool;
    account_id = r.account_id;
  }
  // After an account switch the installed database is another account's; its rows are not ours.
  if (!shared_pool || shared_pool->installed_account() != account_id) return;
  auto pool = get_pool(*shared_pool);
  if (!pool) return;
  if (auto drained = drain_outbound_queue(kKickedDrainBudget, *pool, account_id, rows_other_than_members()); !drained)
    log::warn(kTarget, "[Sync] 暂存队列排空失败: {}", drained.error());
}

// The kicked drain; its passes name nothing, each reads the registration.
struct NoTarget {};
runtime::KickedDrain<NoTarget>& outbound_drain() {
  static auto* drain = new runtime::KickedDrain<NoTarget>(
      "outbound_drain_kick", runtime::KickedDrain<NoTarget>::RunsOn::WorkerPool,
      [](NoTarget) { drain_registered_queue(); });
  return *drain;
}

}  // namespace

PollingDrainRegistration::PollingDrainRegistration(std::shared_ptr<SharedPool> shared_pool, std::int64_t account_id) {
  Registration& r = registration();
  std::lock_guard lock(r.mutex);
  generation_ = ++r.last_generation;
  r.generation = generation_;
  r.shared_pool = std::move(shared_pool);
  r.account_id = account_id;
}

PollingDrainRegistration::~PollingDrainRegistration() {
  {
    Registration& r = registration();
    std::lock_guard lock(r.mutex);
    if (r.generation != generation_) return;
    r.generation = 0;
    r.shared_pool.reset();
    r.account_id = 0;
  }
  outbound_drain().drop_pending();
}

void kick_outbound_drain() {
  {
    Registration& r = registration();
    std::lock_guard lock(r.mutex);
    if (r.generation == 0) return;
  }
  outbound_drain().kick(NoTarget{});
}

}  // namespace corvalen::sync
