#include "lib.hpp"

#ifdef CORVALEN_DESKTOP
#include "desktop/desktop_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef CORVALEN_DESKTOP
  return corvalen::run(argc, argv, &corvalen::desktop::make_desktop_shell);
#else
  return corvalen::run(argc, argv, nullptr);
#endif
}
