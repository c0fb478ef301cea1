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
// Set once g_signal_thread names the running signal thread; until then a signal that lands on a
// library's thread is kept in g_early_signal and handed on by start_signal_thread.
std::atomic<bool> g_signal_thread_known{false};
std::atomic<int> g_early_signal{0};
std::atomic<bool> g_stopping{false};

// Threads that libraries start before main (JavaScriptCore's, in the desktop build, and in the
// headless one, which links the same libraries) do not block the signals, so the kernel may deliver
// one there; without a handler its default action would end the process without the exit sealing.
// The handler is installed before any thread of ours exists and hands the signal on to the signal
// thread's sigwait. Both this handler and start_signal_thread take g_early_signal with an exchange,
// so a signal that arrives while the thread starts is handed on exactly once.
void forward_to_signal_thread(int sig) {
  g_early_signal.store(sig);
  if (!g_signal_thread_known.load()) return;
  if (int early = g_early_signal.exchange(0)) pthread_kill(g_signal_thread, early);
}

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
  struct sigaction action {};
  action.sa_handler = &forward_to_signal_thread;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

void start_signal_thread(std::function<void(int)> handler) {
  if (g_thread.thread.joinable()) return;
  g_stopping = false;
  g_thread.thread = std::thread([h = std::move(handler)] {
    sigset_t set = termination_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_stopping.load()) return;
      h(sig);
    }
  });
  // Known from here on, before the caller goes on to serve: a signal right after the program says
  // it is ready ends it cleanly, however late the new thread first runs. One that came earlier
  // waits in the thread's queue (the signals stay blocked there until its sigwait).
  g_signal_thread = g_thread.thread.native_handle();
  g_signal_thread_known.store(true);
  if (int early = g_early_signal.exchange(0)) pthread_kill(g_signal_thread, early);
}

void stop_signal_thread() {
  if (!g_thread.thread.joinable()) return;
  g_stopping = true;
  g_signal_thread_known.store(false);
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
