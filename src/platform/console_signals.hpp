// In place of a console control handler: SIGINT, SIGTERM and SIGHUP are blocked in every thread
// and received by one signal thread, which runs the given handler once per signal; a signal that
// lands on a thread started before main (by a library) is handed on to that thread.
#pragma once

#include <functional>

namespace corvalen::platform {

// Blocks the three signals in the calling thread (and so in every thread it starts later).
// Call first thing in main, before any thread exists.
void block_termination_signals();

// Starts the detached signal thread; `handler` receives the signal number.
void start_signal_thread(std::function<void(int)> handler);

}  // namespace corvalen::platform
