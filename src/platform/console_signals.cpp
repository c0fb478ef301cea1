#include "platform/console_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvalen::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

pthread_t g_signal_thread;
std::atomic<bool> g_stopping{false};

// Threads that libraries start before main (JavaScriptCore's, in the desktop build) do not block the
// signals, so the kernel may deliver one there; without a handler its default action would end the
// process without the exit sealing. The handler hands it on to the signal thread's sigwait.
void forward_to_signal_thread(int sig) { pthread_kill(g_signal_thread, sig); }

// The signal thread; stopped (and joined) by stop_signal_thread, at the latest when the process's
// statics go.
struct SignalThread {
  std::thread thread;
  ~SignalThread() { stop_signal_thread(); }
};
SignalThread g_thread;

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_thread(std::function<void(int)> handler) {
  if (g_thread.thread.joinable()) return;
  g_stopping = false;
  g_thread.thread = std::thread([h = std::move(handler)] {
    sigset_t set = termination_set();
    g_signal_thread = pthread_self();
    struct sigaction action {};
    action.sa_handler = &forward_to_signal_thread;
    action.sa_mask = set;
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_stopping.load()) return;
      h(sig);
    }
  });
}

void stop_signal_thread() {
  if (!g_thread.thread.joinable()) return;
  g_stopping = true;
  // Wakes its sigwait (the signal stays blocked everywhere, so only that sigwait takes it); a
  // handler that is running finishes first.
  pthread_kill(g_thread.thread.native_handle(), SIGTERM);
  g_thread.thread.join();
  // Nothing receives the signals any more: from now on they act as they would in any program.
  for (int sig : kSignals) signal(sig, SIG_DFL);
}

void end_process_by_signal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::abort();  // not reached: the default action of the three signals ends the process
}

}  // namespace corvalen::platform
