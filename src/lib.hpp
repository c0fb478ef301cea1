// The process entry: `run` assembles the shell (the GTK desktop window, or with --serve the
// loopback bridge), runs `setup` once the shell is ready, and hands the main thread to the shell's
// event loop until the process ends.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace corvalen {

// Builds the desktop shell; returns null when no window can be shown (no display). Provided by
// the corvalen executable (src/desktop/); null pointer when the build has no desktop shell.
using DesktopShellFactory = std::unique_ptr<Shell> (*)();

// The whole life of the process; returns its exit code.
//   corvalen                     the desktop window (falls back to --serve without a display)
//   corvalen --serve [--port N]  no window: the page and IPC on http://127.0.0.1:{port}/
int run(int argc, char** argv, DesktopShellFactory desktop);

}  // namespace corvalen
