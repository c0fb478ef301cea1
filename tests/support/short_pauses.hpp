// A pause clock for tests: while a ShortPauses lives, every pause between tries (runtime::pause,
// the file system's retry sleeps) is asked of it instead of the real clock. It records the length
// each pause asked for and waits none of it, so that a test checks a retry schedule as the table
// of lengths asked for and runs the retries at once. hold() makes the pauses wait until release()
// or their stop instead (a pause that must still be under way while the test looks, or one that a
// logout has to end). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/pause_clock.hpp"

namespace corvalen::test {

class ShortPauses final : public runtime::PauseClock {
 public:
  ShortPauses();
  ~ShortPauses() override;
  ShortPauses(const ShortPauses&) = delete;
  ShortPauses& operator=(const ShortPauses&) = delete;

  bool wait(std::chrono::steady_clock::duration length, std::stop_token stop) override;

  // The lengths asked for so far, in the order the pauses began, in milliseconds.
  std::vector<std::chrono::milliseconds> requested() const;
  // How many pauses are waiting right now (only held ones wait).
  int waiting() const;
  // From now on pauses wait until release() or their stop; release() lets every held pause go
  // and pauses after it pass at once again.
  void hold();
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::milliseconds> requested_;
  int waiting_ = 0;
  bool held_ = false;
  std::optional<runtime::PauseClockScope> in_use_;
};

}  // namespace corvalen::test
