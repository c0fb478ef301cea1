/*
 * Stands in for real pauses: wait() notes the length asked for and returns at once, unless hold()
 * is in force, when it blocks until release() or a stop request.
 */
#include "support/short_pauses.hpp"

namespace corvalen::test {

ShortPauses::ShortPauses() { in_use_.emplace(*this); }

ShortPauses::~ShortPauses() {
  // No pause starts on this clock any more, and none that waits on it outlives it.
  in_use_.reset();
  release();
  std::unique_lock lock(mutex_);
  // A woken waiter still uses the mutex and the condition variable, so both must live until the
  // count is zero.
  changed_.wait(lock, [&] { return waiting_ == 0; });
}

bool ShortPauses::wait(std::chrono::steady_clock::duration length, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Cut to whole milliseconds: 1500 microseconds is noted as 1.
  requested_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length));
  if (held_) {
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !held_; });
    --waiting_;
    changed_.notify_all();
  }
  return !stop.stop_requested();
}

std::vector<std::chrono::milliseconds> ShortPauses::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

int ShortPauses::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ShortPauses::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ShortPauses::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

}  // namespace corvalen::test
