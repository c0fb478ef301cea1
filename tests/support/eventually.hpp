// Waiting in tests for something that happens on a background task: polls `condition` every
// 50 ms for up to `limit` and tells whether it became true.
#pragma once

#include <chrono>
#include <thread>

namespace corvalen::test {

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvalen::test
