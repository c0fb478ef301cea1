// PollingState: the managed state holding the stop signal of the running sync polling loop (none
// when no loop runs). Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace corvalen {

class PollingState {
 public:
  // Stores the stop signal of a newly started loop, replacing (and returning) a previous one.
  std::optional<std::function<void()>> install(std::function<void()> stop);

 private:
  friend bool lock_polling_state(PollingState& state);
  std::mutex mutex_;
  std::optional<std::function<void()>> stop_;
};

// Takes the stop signal out, fires it and returns true exactly when a loop was running.
// Does not wait for the loop to end.
bool lock_polling_state(PollingState& state);

}  // namespace corvalen
