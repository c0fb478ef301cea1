// Delivering queued work-order legs at once: a local work-order change or a relay step that has
// committed its queue rows kicks a drain of the outbound queue (all but its member rows, which
// are the member drain's) instead of leaving the rows to the polling tick. Only while the account's polling loop runs: the loop registers itself for its
// lifetime (`PollingDrainRegistration`), and a kick with no loop registered does nothing. A kicked
// drain is a job of `runtime::account_tasks()`, so a logout waits for it and it never outlives the
// account's database. Kicks coalesce: at most one kicked drain runs and at most one more is
// pending; the pending one starts when the running one ends and so sees every row committed before
// its kick. Thread-safe; a kick never blocks on a drain and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "domain/pool.hpp"

namespace corvalen::sync {

// The time budget of one kicked drain (the polling tick keeps its own).
inline constexpr std::chrono::seconds kKickedDrainBudget{10};

// Registers the polling loop of `account_id`, whose database `shared_pool` holds, as the target of
// kicks until it is destroyed. A newer registration replaces an older one; destroying the older one
// then leaves the newer in place.
class PollingDrainRegistration {
 public:
  PollingDrainRegistration(std::shared_ptr<SharedPool> shared_pool, std::int64_t account_id);
  ~PollingDrainRegistration();
  PollingDrainRegistration(const PollingDrainRegistration&) = delete;
  PollingDrainRegistration& operator=(const PollingDrainRegistration&) = delete;

 private:
  std::uint64_t generation_;
};

// Starts a drain of the registered account's queue, or marks one pending while a kicked drain runs.
// Call it after the transaction that queued the rows has committed.
void kick_outbound_drain();

}  // namespace corvalen::sync
