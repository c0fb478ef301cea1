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

pthread_t g_signal_thread;

// Threads that libraries start before main (JavaScriptCore's, in the desktop build) do not block the
// signals, so the kernel may deliver one there; without a handler its default action would end the
// process without the exit sealing. The handler hands it on to the signal thread's sigwait.
void forward_to_signal_thread(int sig) { pthread_kill(g_signal_thread, sig); }

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_thread(std::function<void(int)> handler) {
  std::thread([h = std::move(handler)] {
    sigset_t set = termination_set();
    g_signal_thread = pthread_self();
    struct sigaction action {};
    action.sa_handler = &forward_to_signal_thread;
    action.sa_mask = set;
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) h(sig);
    }
  }).detach();
}

}  // namespace corvalen::platform
