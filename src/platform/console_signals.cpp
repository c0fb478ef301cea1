#include "platform/console_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace corvalen::platform {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_thread(std::function<void(int)> handler) {
  std::thread([h = std::move(handler)] {
    sigset_t set = termination_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) h(sig);
    }
  }).detach();
}

}  // namespace corvalen::platform
