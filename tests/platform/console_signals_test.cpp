#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/console_signals.hpp"

namespace corvalen::platform {
namespace {

// A library's thread started before main keeps the three signals unblocked. A SIGTERM that lands
// there before the signal thread has started (or before it first runs) must reach the handler, not
// end the process by its default action.
void signal_on_a_library_thread_before_the_signal_thread() {
  std::promise<void> go;
  std::promise<void> raised;
  auto go_now = go.get_future();
  std::thread library([&] {
    go_now.wait();
    pthread_kill(pthread_self(), SIGTERM);  // delivered here, on this unblocked thread
    raised.set_value();
  });
  block_termination_signals();
  go.set_value();
  raised.get_future().wait();

  std::promise<int> received;
  start_signal_thread([&](int sig) { received.set_value(sig); });
  const int sig = received.get_future().get();
  stop_signal_thread();
  library.join();
  _exit(sig == SIGTERM ? 0 : 1);
}

TEST(ConsoleSignalsDeathTest, ASignalBeforeTheSignalThreadRunsReachesItsHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signal_on_a_library_thread_before_the_signal_thread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvalen::platform
