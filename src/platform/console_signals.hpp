// In place of a console control handler: SIGINT, SIGTERM and SIGHUP are blocked in every thread
// and received by one signal thread, which runs the given handler once per signal; a signal that
// lands on a thread started before main (by a library) is handed on to that thread. The thread is
// stopped and joined at the end of the process (stop_signal_thread), so that the process ends by
// normal destruction.
#pragma once

#include <functional>

namespace corvalen::platform {

// Blocks the three signals in the calling thread (and so in every thread it starts later) and
// installs the handler that hands one landing on a library's thread on to the signal thread (kept
// until that thread starts). Call first thing in main, before any thread of ours exists.
void block_termination_signals();

// Starts the signal thread; `handler` receives the signal number. A second start is ignored.
void start_signal_thread(std::function<void(int)> handler);

// Stops the signal thread (a handler that runs finishes first) and joins it; the three signals get
// their default action again. Without a running thread nothing happens.
void stop_signal_thread();

// Ends the process by the default action of `sig` (SIGINT, SIGTERM or SIGHUP), from any thread:
// the way out when the exit sequence could not end the process in time.
[[noreturn]] void end_process_by_signal(int sig);

}  // namespace corvalen::platform
