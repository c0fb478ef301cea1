#include "lib.hpp"

namespace corvalen {

int run(int argc, char** argv, DesktopShellFactory desktop) { return 0; }

}  // namespace corvalen
