// AiThrottle: the managed state that bounds the interactive AI commands to three running at once.
// A command takes a permit without waiting and is refused when none is free; a permit keeps its
// own reference to the throttle, so it stays valid whoever else lets go of the state.
// Thread-safe: taking and returning a permit are atomic operations on the semaphore.
#pragma once

#include <memory>
#include <optional>
#include <semaphore>
#include <string_view>

namespace corvalen {

// The refusal of a throttled command when all permits are taken.
inline constexpr std::string_view kAiThrottleBusy = "当前 AI 算力通道拥挤（最多 3 路并发），请稍后再试";

class AiThrottle : public std::enable_shared_from_this<AiThrottle> {
 public:
  static constexpr int kPermits = 3;

  // One taken permit; returned to the throttle when it ends.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<AiThrottle> owner) : owner_(std::move(owner)) {}
    ~Permit() {
      if (owner_) owner_->sem_.release();
    }
    Permit(Permit&& o) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;

   private:
    std::shared_ptr<AiThrottle> owner_;
  };

  // A permit when one is free at once; none otherwise. Never waits.
  std::optional<Permit> try_acquire() {
    if (!sem_.try_acquire()) return std::nullopt;
    std::shared_ptr<AiThrottle> self = weak_from_this().lock();
    // A throttle that no shared_ptr owns (a plain member in a test) is referenced without owning.
    if (!self) self = std::shared_ptr<AiThrottle>(std::shared_ptr<void>(), this);
    return std::optional<Permit>(std::in_place, std::move(self));
  }

 private:
  std::counting_semaphore<kPermits> sem_{kPermits};
};

}  // namespace corvalen
