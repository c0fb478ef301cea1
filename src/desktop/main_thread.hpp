// Running work on the GTK main loop. GTK and WebKit objects may only be touched on the thread that
// runs the loop; every other thread (command workers, the single-instance listener, the signal
// thread) hands its window work over through run_on_main_thread. Safe from any thread.
#pragma once

#include <functional>

namespace corvalen::desktop {

// Marks the calling thread as the one that runs the GTK loop (called once, before the loop).
void mark_main_thread();
bool on_main_thread();

// Runs `task` on the main loop: at once when called there, else queued in order.
void run_on_main_thread(std::function<void()> task);

}  // namespace corvalen::desktop
