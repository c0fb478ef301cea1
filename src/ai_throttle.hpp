// AiThrottle: the managed state that bounds concurrent AI calls to three, taken without waiting.
// Thread-safe.
#pragma once

#include <semaphore>

namespace corvalen {

class AiThrottle {
 public:
  static constexpr int kPermits = 3;

  // A held permit; released when it ends.
  class Permit {
   public:
    explicit Permit(AiThrottle* t) : t_(t) {}
    ~Permit() { if (t_) t_->sem_.release(); }
    Permit(Permit&& o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;

   private:
    AiThrottle* t_;
  };

  // A permit when one is free at once; false otherwise (the caller reports the throttle as busy).
  bool try_acquire() { return sem_.try_acquire(); }
  void release() { sem_.release(); }

 private:
  std::counting_semaphore<kPermits> sem_{kPermits};
};

}  // namespace corvalen
