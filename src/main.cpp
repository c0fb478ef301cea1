#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "lib.hpp"
#include "shell/updater.hpp"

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
  // An installed update asked for a restart: the exit sequence has sealed the database; start the
  // installed program in this process's place with the same arguments.
  if (auto program = corvalen::updater::take_restart_request()) {
    ::execv(program->c_str(), argv);
    std::perror("corvalen: restart failed");
  }
  std::_Exit(code);
}
