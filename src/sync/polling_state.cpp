/*
 * Hands a polling loop its stop signal and keeps track of the one loop that is registered. Both
 * ends share a channel: the sender sets completed and wakes the waiter, and the receiver's
 * destructor clears receiver_alive, which start_or_keep reads to tell a running loop from an ended
 * one.
 */
#include "sync/polling_state.hpp"

#include <utility>

namespace corvalen {
namespace {

void complete(detail::StopChannel& channel) {
  {
    std::lock_guard lock(channel.mutex);
    channel.completed = true;
  }
  channel.changed.notify_all();
}

}  // namespace

StopReceiver::~StopReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
}

bool StopReceiver::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token also) {
  std::unique_lock lock(channel_->mutex);
  // The wait also returns when `also` is stopped, but its result is then the predicate, still
  // false, so that stop is asked for separately.
  return channel_->changed.wait_until(lock, also, deadline, [&] { return channel_->completed; }) ||
         also.stop_requested();
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (channel_) complete(*channel_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (channel_) complete(*channel_);
}

void StopSender::send() {
  if (channel_) complete(*channel_);
}

bool StopSender::receiver_alive() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return channel_->receiver_alive;
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto channel = std::make_shared<detail::StopChannel>();
  return {StopSender(channel), StopReceiver(channel)};
}

PollingState::StartResult PollingState::start_or_keep(std::int64_t account_id,
                                                      const std::function<void(StopReceiver)>& launch) {
  std::lock_guard lock(mutex_);
  if (slot_ && slot_->account_id == account_id && slot_->stop.receiver_alive()) return StartResult::AlreadyRunning;
  if (slot_) {
    slot_->stop.send();
    slot_.reset();
  }
  auto [sender, receiver] = make_stop_signal();
  slot_.emplace(Slot{account_id, std::move(sender)});
  // Runs with mutex_ held, so launch must not call start_or_keep or request_polling_stop on this
  // state, nor wait for a thread that does.
  launch(std::move(receiver));
  return StartResult::Started;
}

bool request_polling_stop(PollingState& state) {
  std::optional<PollingState::Slot> taken;
  {
    std::lock_guard lock(state.mutex_);
    // Emptying the slot under the lock lets only one of several concurrent callers take the handle
    // and return true.
    taken = std::exchange(state.slot_, std::nullopt);
  }
  if (!taken) return false;
  taken->stop.send();
  return true;
}

}  // namespace corvalen
