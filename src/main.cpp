#include <cstdio>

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
  // Every background thread of the program has been joined (corvalen::run), and the exit sequence
  // has sealed what must outlive the process: it ends by normal destruction.
  std::fflush(nullptr);
  // An installed update asked for a restart: start the installed program in this process's place
  // with the same arguments.
  if (auto program = corvalen::updater::take_restart_request()) {
    ::execv(program->c_str(), argv);
    std::perror("corvalen: restart failed");
  }
  return code;
}
