// PollingState: the managed state that tracks the one sync polling loop of the process: the
// account it was started for and the sending end of its stop signal. The stop signal is a one-shot
// channel: the loop's receiving end completes once, when a stop is sent or the sending end is
// discarded, and the sending end can tell whether the loop still holds its receiving end (it stops
// holding it when it ends). The state's lock is held only to inspect or replace the slot.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvalen {

namespace detail {
struct StopChannel {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool completed = false;       // a stop was sent, or the sending end was discarded
  bool receiver_alive = true;
};
}  // namespace detail

// The loop's end of a stop signal. Move-only.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  ~StopReceiver();

  // Waits until the signal completes or `also` is asked to stop (true), or `deadline` passes (false).
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token also = {});

 private:
  std::shared_ptr<detail::StopChannel> channel_;
};

// The commands' end of a stop signal. Discarding it completes the signal. Move-only.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  // Completes the signal; nothing happens when the loop has ended already.
  void send();
  // Whether the loop still holds its receiving end.
  bool receiver_alive() const;

 private:
  std::shared_ptr<detail::StopChannel> channel_;
};

// A new stop signal's two ends.
std::pair<StopSender, StopReceiver> make_stop_signal();

class PollingState {
 public:
  enum class StartResult { Started, AlreadyRunning };

  // Under the lock: when the slot holds `account_id` with a loop that still runs, AlreadyRunning.
  // Otherwise any stored loop is sent its stop, and `launch` is called with the receiving end of a
  // new signal whose sending end is stored with `account_id`; Started.
  StartResult start_or_keep(std::int64_t account_id, const std::function<void(StopReceiver)>& launch);

 private:
  friend bool request_polling_stop(PollingState& state);
  struct Slot {
    std::int64_t account_id;
    StopSender stop;
  };
  std::mutex mutex_;
  std::optional<Slot> slot_;
};

// Empties the slot and sends the stop through the handle it held; true when there was one.
// Does not wait for the loop to end.
bool request_polling_stop(PollingState& state);

}  // namespace corvalen
