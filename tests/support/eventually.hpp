// The one wait of the C++ tests for something that happens on a background task, another thread
// or another process: polls `condition` until it holds or `limit` has passed and tells whether it
// became true. The polls come 5 ms apart at first and at most 50 ms apart later, so a condition
// that comes soon is seen soon and a slow one is not asked too often. Tests wait on a condition
// this way, never for a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvalen::test {

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds poll(5);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
    poll = std::min(poll * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace corvalen::test
