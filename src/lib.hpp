// The process entry: `run` assembles the shell (the GTK desktop window, or with --serve the
// loopback bridge), runs `setup` once the shell is ready, and hands the main thread to the shell's
// event loop until the process ends.
#pragma once

namespace corvalen {

// The whole life of the process; returns its exit code.
int run(int argc, char** argv);

}  // namespace corvalen
