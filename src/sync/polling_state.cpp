#include "sync/polling_state.hpp"

#include <utility>

namespace corvalen {

std::optional<std::function<void()>> PollingState::install(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  return std::exchange(stop_, std::move(stop));
}

bool lock_polling_state(PollingState& state) {
  std::optional<std::function<void()>> stop;
  {
    std::lock_guard lock(state.mutex_);
    stop = std::exchange(state.stop_, std::nullopt);
  }
  if (!stop) return false;
  if (*stop) (*stop)();
  return true;
}

}  // namespace corvalen
