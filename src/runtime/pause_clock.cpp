/*
 * Holds one process-wide atomic pointer to the clock pauses wait on, first the really sleeping
 * one; a scope swaps its clock in and later restores the one it found, so nested scopes must end
 * in reverse order.
 */
#include "runtime/pause_clock.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvalen::runtime {
namespace {

class RealPauseClock final : public PauseClock {
 public:
  bool wait(std::chrono::steady_clock::duration length, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(length);
      return true;
    }
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nothing notifies this local condition and the predicate stays false, so only the stop or the
    // elapsed length ends the wait, never a spurious wake-up.
    never.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
  }
};

std::atomic<PauseClock*>& clock_in_use() {
  static std::atomic<PauseClock*> clock{&real_pause_clock()};
  return clock;
}

}  // namespace

PauseClock& real_pause_clock() {
  static RealPauseClock clock;
  return clock;
}

// Acquire pairs with the scope's release, so a clock built on another thread is seen fully
// constructed.
PauseClock& pause_clock() { return *clock_in_use().load(std::memory_order_acquire); }

PauseClockScope::PauseClockScope(PauseClock& clock)
    : previous_(clock_in_use().exchange(&clock, std::memory_order_acq_rel)) {}

PauseClockScope::~PauseClockScope() { clock_in_use().store(previous_, std::memory_order_release); }

}  // namespace corvalen::runtime
