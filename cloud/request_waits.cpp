/*
 * Blocks request threads on one shared condition variable until their time is up or a process-wide
 * flag is set, which nothing here clears again.
 */
#include "request_waits.hpp"

#include <condition_variable>
#include <mutex>

namespace cloud {
namespace {

struct Waits {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

Waits& waits() {
  static Waits w;
  return w;
}

}  // namespace

bool wait_in_request(std::chrono::milliseconds length) {
  auto& w = waits();
  std::unique_lock lock(w.mutex);
  // wait_for returns the flag's final value, so a wait begun after the end returns false at once.
  return !w.ended_cv.wait_for(lock, length, [&] { return w.ended; });
}

void end_request_waits() {
  auto& w = waits();
  {
    std::lock_guard lock(w.mutex);
    w.ended = true;
  }
  w.ended_cv.notify_all();
}

}  // namespace cloud
