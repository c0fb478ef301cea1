// Two fallible jobs run side by side on the worker pool, the first failure answering for both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/worker_pool.hpp"

namespace corvalen::runtime {

// Runs two fallible jobs at the same time on the global pool and waits for them: the pair of their
// values, or the failure that came first (the other job is no longer waited for and its result is
// dropped). A job that no worker has taken up yet runs on the calling thread instead, so the wait
// never hangs on a busy pool. `A` and `B` return std::expected<T, E> with one error type E.
template <typename A, typename B>
auto join_first_failure(A a, B b)
    -> std::expected<std::pair<typename decltype(a())::value_type, typename decltype(b())::value_type>,
                     typename decltype(a())::error_type> {
  using RA = decltype(a());
  using RB = decltype(b());
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<RA> ra;
    std::optional<RB> rb;
    std::atomic<bool> taken_a{false}, taken_b{false};
  };
  auto state = std::make_shared<State>();
  // One job's runner: it runs the job unless the other side (a worker or the caller) took it first.
  auto runner = [&state](auto job, auto taken, auto slot) {
    return std::make_shared<std::function<void()>>([state, job = std::move(job), taken, slot]() mutable {
      if (((*state).*taken).exchange(true)) return;
      auto r = job();
      std::lock_guard lock(state->mutex);
      ((*state).*slot).emplace(std::move(r));
      state->done.notify_all();
    });
  };
  auto shared_a = runner(std::move(a), &State::taken_a, &State::ra);
  auto shared_b = runner(std::move(b), &State::taken_b, &State::rb);
  global_pool().post([shared_a] { (*shared_a)(); });
  global_pool().post([shared_b] { (*shared_b)(); });
  using Out = std::expected<std::pair<typename RA::value_type, typename RB::value_type>, typename RA::error_type>;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->done.wait_for(lock, std::chrono::milliseconds(20), [&] {
        return (state->ra && !*state->ra) || (state->rb && !*state->rb) || (state->ra && state->rb);
      });
      if (state->ra && !*state->ra) return Out(std::unexpect, std::move(state->ra->error()));
      if (state->rb && !*state->rb) return Out(std::unexpect, std::move(state->rb->error()));
      if (state->ra && state->rb) return Out(std::in_place, std::move(**state->ra), std::move(**state->rb));
    }
    // Still waiting: a job that no worker has picked up runs here.
    if (!state->taken_a.load()) (*shared_a)();
    else if (!state->taken_b.load()) (*shared_b)();
  }
}

}  // namespace corvalen::runtime
