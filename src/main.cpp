#include <cstdio>
#include <cstdlib>

#include "lib.hpp"

#ifdef CORVALEN_DESKTOP
#include "desktop/desktop_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef CORVALEN_DESKTOP
  const int code = corvalen::run(argc, argv, &corvalen::desktop::make_desktop_shell);
#else
  const int code = corvalen::run(argc, argv, nullptr);
#endif
  // Background tasks (the key warm-up, the escrow upload) may still be running. Destroying the
  // process's statics under them would crash the exit; the exit sequence has already sealed what
  // must outlive the process, and every log line is flushed as it is written.
  std::fflush(nullptr);
  std::_Exit(code);
}
